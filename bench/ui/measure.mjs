// What the browser benchmarks share: the frame budget, the 95th percentile
// and the printed line with the ratio against the named peer.
export const FRAME = 1000 / 60;

export const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * 0.95))] : NaN;
};

export const line = (name, ms, peer, peerName, target) =>
  console.log(`${name}: ${ms.toFixed(1)} ms; ${peerName} ${peer.toFixed(1)} ms; ratio ${(ms / peer).toFixed(2)} (target ≤ ${target})`);
