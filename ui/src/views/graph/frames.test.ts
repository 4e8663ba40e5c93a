import { describe, expect, it } from "vitest";
import { OnDemandFrames, PULSE_FRAME_MS, PULSE_TAIL_MS, type FrameSource } from "./frames";

// A display that shows a frame every 16 ms, run by hand.
function fakeDisplay() {
  let now = 0;
  let next = 1;
  const waiting = new Map<number, (t: number) => void>();
  const source: FrameSource = {
    request(step) {
      waiting.set(next, step);
      return next++;
    },
    cancel(id) {
      waiting.delete(id);
    },
  };
  return {
    source,
    get now() {
      return now;
    },
    get asked() {
      return waiting.size;
    },
    // Runs the display for `ms`; `each` is called before every frame.
    run(ms: number, each?: (t: number) => void) {
      const end = now + ms;
      while (now + 16 <= end) {
        now += 16;
        each?.(now);
        const steps = [...waiting.values()];
        waiting.clear();
        for (const step of steps) step(now);
      }
      now = end;
    },
  };
}

function stage(display: ReturnType<typeof fakeDisplay>, pulses = true) {
  const draws: number[] = [];
  const state = { flyUntil: -1, busy: false, continuous: false };
  const frames = new OnDemandFrames(
    {
      continuous: () => state.continuous,
      flying: () => display.now < state.flyUntil,
      gpuBusy: () => state.busy,
      draw: (t) => draws.push(t),
    },
    pulses,
    display.source,
  );
  const drawsIn = (from: number, to: number) => draws.filter((t) => t > from && t <= to).length;
  return { frames, draws, state, drawsIn };
}

describe("graph frames on demand", () => {
  it("a still stage asks for no frame once the pulses' tail has run", () => {
    const display = fakeDisplay();
    const { frames, draws, drawsIn } = stage(display);
    display.run(60_000);
    // The first frame, then the pulses at most every 100 ms for the tail.
    expect(draws[0]).toBe(16);
    expect(draws.length).toBeLessThanOrEqual(2 + PULSE_TAIL_MS / PULSE_FRAME_MS);
    expect(drawsIn(PULSE_TAIL_MS + 200, 60_000)).toBe(0);
    expect(frames.running).toBe(false);
    expect(display.asked).toBe(0);

    // Reduced motion: no pulses, one frame for one change.
    const still = fakeDisplay();
    const calm = stage(still, false);
    still.run(10_000);
    calm.frames.changed();
    still.run(10_000);
    expect(calm.draws).toEqual([16, 10_016]);
    expect(still.asked).toBe(0);
  });

  it("draws every change of the view, the layout's steps and a flight, then stops", () => {
    const display = fakeDisplay();
    const s = stage(display, false);
    display.run(1000);
    s.draws.length = 0;

    // The layout sends positions for two seconds: one frame for each batch.
    let frame = 0;
    display.run(2000, () => frame++ % 3 === 0 && s.frames.changed());
    const steps = s.draws.length;
    expect(steps).toBeGreaterThan(35);
    display.run(5000);
    expect(s.draws.length).toBe(steps);
    expect(s.frames.running).toBe(false);

    // Several changes before one frame are drawn once.
    s.frames.changed();
    s.frames.userMoved();
    s.frames.changed();
    display.run(1000);
    expect(s.draws.length).toBe(steps + 1);

    // A flight draws every frame until it lands.
    s.state.flyUntil = display.now + 1400;
    s.frames.changed();
    const before = s.draws.length;
    display.run(3000);
    expect(s.draws.length - before).toBeGreaterThanOrEqual(1400 / 16 - 1);
    expect(s.drawsIn(display.now - 1500, display.now)).toBe(0);
    expect(s.frames.running).toBe(false);

    // The benchmark's mode draws every frame, and stops when it ends.
    s.state.continuous = true;
    s.frames.wake();
    display.run(1600);
    expect(s.drawsIn(display.now - 1600, display.now)).toBe(100);
    s.state.continuous = false;
    display.run(1000);
    expect(s.frames.running).toBe(false);
  });

  it("new positions wait for a busy GPU, a camera the user moves does not; stop ends it all", () => {
    const display = fakeDisplay();
    const s = stage(display, false);
    display.run(1000);
    s.draws.length = 0;
    s.state.busy = true;
    s.frames.changed();
    display.run(500);
    expect(s.draws).toEqual([]);
    // Still asking while it waits, so the change is not lost.
    expect(s.frames.running).toBe(true);
    s.frames.userMoved();
    display.run(16);
    expect(s.draws.length).toBe(1);
    s.frames.changed();
    display.run(200);
    expect(s.draws.length).toBe(1);
    s.state.busy = false;
    display.run(16);
    expect(s.draws.length).toBe(2);

    s.frames.changed();
    s.frames.stop();
    display.run(1000);
    s.frames.changed();
    display.run(1000);
    expect(s.draws.length).toBe(2);
    expect(display.asked).toBe(0);
  });
});
