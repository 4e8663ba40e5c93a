// When the graph draws: on demand, never on a timer of its own. A frame is
// asked for when something changes what the stage shows (new positions while
// the layout moves, colours, a resize, the camera flying or moved by the
// user); the pulses travel along their links only while such changes come and
// for a short tail after the last one. Once all is still no frame is asked
// for at all: software rendering would otherwise spend a core on a picture
// that does not change.

export const PULSE_FRAME_MS = 100;
// How long the pulses keep travelling after the last change.
export const PULSE_TAIL_MS = 3000;

export interface FrameSource {
  request(step: (t: number) => void): number;
  cancel(id: number): void;
}

export interface FrameTarget {
  // Every frame, whether or not anything changed (the benchmark's mode).
  continuous(): boolean;
  // The camera is on its way somewhere: each frame moves it.
  flying(): boolean;
  // The GPU has not finished the last frame yet; asking does not wait.
  gpuBusy(): boolean;
  draw(t: number): void;
}

const browserFrames: FrameSource = {
  request: (step) => requestAnimationFrame(step),
  cancel: (id) => cancelAnimationFrame(id),
};

export class OnDemandFrames {
  private pending: number | undefined;
  private dirty = true;
  // The user moved the camera since the last frame: drawn at once.
  private moved = false;
  private lastDraw = -Infinity;
  private pulseUntil = -Infinity;
  private stopped = false;

  constructor(
    private readonly target: FrameTarget,
    private readonly pulses: boolean,
    private readonly frames: FrameSource = browserFrames,
  ) {
    this.wake();
  }

  // What the stage shows changed: draw it at the next frame.
  changed() {
    this.dirty = true;
    this.wake();
  }

  // The user moved the camera.
  userMoved() {
    this.moved = true;
    this.changed();
  }

  // Ask for a frame (the camera starts flying, the benchmark starts).
  wake() {
    if (this.stopped || this.pending !== undefined) return;
    this.pending = this.frames.request((t) => this.step(t));
  }

  // Whether a frame is asked for: false once the stage is still.
  get running(): boolean {
    return this.pending !== undefined;
  }

  stop() {
    this.stopped = true;
    if (this.pending !== undefined) this.frames.cancel(this.pending);
    this.pending = undefined;
  }

  private step(t: number) {
    this.pending = undefined;
    if (this.stopped) return;
    const continuous = this.target.continuous();
    const flying = this.target.flying();
    const pulsing = this.pulses && t < this.pulseUntil;
    const due = continuous || this.dirty || flying || (pulsing && t - this.lastDraw >= PULSE_FRAME_MS);
    // New positions (megabytes to send) and the pulses wait while the GPU
    // still draws the last frame, which under software rendering takes longer
    // than a frame: sent now they would hold the page up until it ends. A
    // camera the user moves is drawn at once.
    const waits = !continuous && !flying && !this.moved && this.target.gpuBusy();
    if (due && !waits) {
      // A frame drawn for a change (not for the pulses alone) lengthens their run.
      if (continuous || this.dirty || flying) this.pulseUntil = t + PULSE_TAIL_MS;
      this.moved = false;
      this.dirty = false;
      this.lastDraw = t;
      this.target.draw(t);
    }
    if (continuous || this.dirty || this.target.flying() || (this.pulses && t < this.pulseUntil)) this.wake();
  }
}
