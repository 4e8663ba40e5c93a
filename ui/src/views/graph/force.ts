// The graph's force simulation on flat arrays: link springs, many-body charge
// through a Barnes–Hut octree, and centring, with velocity decay. It follows
// the usual d3 force rules step for step (the same octree, the same visiting
// order and the same seeded jiggle), so a layout matches what d3-force-3d
// computes, but it keeps every number in typed arrays reused between steps:
// a large graph allocates nothing while it runs.

export interface ForceGraph {
  // Charge per node.
  charge: Float64Array;
  // Two node indices per link, and its rest length.
  links: Int32Array;
  distance: Float64Array;
}

const INITIAL_RADIUS = 10;
const ROLL = Math.PI * (3 - Math.sqrt(5));
const YAW = (Math.PI * 20) / (9 + Math.sqrt(221));
const VELOCITY_DECAY = 0.6;
const THETA = 1.5;

// The linear congruential generator d3 seeds its jiggle with.
function lcg(): () => number {
  let s = 1;
  return () => (s = (1664525 * s + 1013904223) % 4294967296) / 4294967296;
}

export class ForceSim {
  readonly n: number;
  readonly x: Float64Array;
  readonly y: Float64Array;
  readonly z: Float64Array;
  private vx: Float64Array;
  private vy: Float64Array;
  private vz: Float64Array;
  alpha = 1;
  alphaMin = 0.001;
  alphaDecay = 0.05;
  private readonly random = lcg();
  private readonly jiggle = () => (this.random() - 0.5) * 1e-6;

  // Links: strength and bias from the node counts.
  private readonly src: Int32Array;
  private readonly dst: Int32Array;
  private readonly strength: Float64Array;
  private readonly bias: Float64Array;
  private readonly distance: Float64Array;
  private readonly charge: Float64Array;

  // The octree. A child slot holds 0 (empty), k + 1 (internal node k) or
  // -(p + 1) (the leaf whose first point is p; coincident points chain on
  // through `next`, the newest first).
  private child = new Int32Array(0);
  private cx = new Float64Array(0);
  private cy = new Float64Array(0);
  private cz = new Float64Array(0);
  private value = new Float64Array(0);
  private inner = 0;
  private root = 0;
  private rootWidth = 0;
  private readonly next: Int32Array;
  private readonly leafValue: Float64Array;
  private stackRef = new Int32Array(0);
  private stackW = new Float64Array(0);
  private depth = 0;

  // `start` gives three numbers per node, NaN where a node has none yet.
  constructor(graph: ForceGraph, start?: Float64Array) {
    const n = graph.charge.length;
    this.n = n;
    this.x = new Float64Array(n);
    this.y = new Float64Array(n);
    this.z = new Float64Array(n);
    this.vx = new Float64Array(n);
    this.vy = new Float64Array(n);
    this.vz = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      const sx = start ? start[i * 3]! : NaN;
      const sy = start ? start[i * 3 + 1]! : NaN;
      const sz = start ? start[i * 3 + 2]! : NaN;
      if (Number.isNaN(sx) || Number.isNaN(sy) || Number.isNaN(sz)) {
        // Spread on a sphere by two irrational angles, as d3 starts them.
        const radius = INITIAL_RADIUS * Math.cbrt(0.5 + i);
        const roll = i * ROLL;
        const yaw = i * YAW;
        this.x[i] = radius * Math.sin(roll) * Math.cos(yaw);
        this.y[i] = radius * Math.cos(roll);
        this.z[i] = radius * Math.sin(roll) * Math.sin(yaw);
      } else {
        this.x[i] = sx;
        this.y[i] = sy;
        this.z[i] = sz;
      }
    }
    const m = graph.distance.length;
    this.src = new Int32Array(m);
    this.dst = new Int32Array(m);
    const count = new Float64Array(n);
    for (let k = 0; k < m; k++) {
      const a = graph.links[k * 2]!;
      const b = graph.links[k * 2 + 1]!;
      if (a < 0 || b < 0 || a >= n || b >= n) throw new Error(`link ${k} names a missing node`);
      this.src[k] = a;
      this.dst[k] = b;
      count[a]!++;
      count[b]!++;
    }
    this.bias = new Float64Array(m);
    this.strength = new Float64Array(m);
    for (let k = 0; k < m; k++) {
      const ca = count[this.src[k]!]!;
      const cb = count[this.dst[k]!]!;
      this.bias[k] = ca / (ca + cb);
      this.strength[k] = 1 / Math.min(ca, cb);
    }
    this.distance = graph.distance;
    this.charge = graph.charge;
    this.next = new Int32Array(n);
    this.leafValue = new Float64Array(n);
    this.grow(Math.max(16, n));
  }

  tick() {
    this.alpha += (0 - this.alpha) * this.alphaDecay;
    const alpha = this.alpha;
    this.links(alpha);
    this.manyBody(alpha);
    this.centre();
    const { x, y, z, vx, vy, vz } = this;
    for (let i = 0; i < this.n; i++) {
      x[i] += vx[i] *= VELOCITY_DECAY;
      y[i] += vy[i] *= VELOCITY_DECAY;
      z[i] += vz[i] *= VELOCITY_DECAY;
    }
  }

  // Three floats per node.
  positions(out = new Float32Array(this.n * 3)): Float32Array {
    for (let i = 0; i < this.n; i++) {
      out[i * 3] = this.x[i]!;
      out[i * 3 + 1] = this.y[i]!;
      out[i * 3 + 2] = this.z[i]!;
    }
    return out;
  }

  private links(alpha: number) {
    const { x, y, z, vx, vy, vz, src, dst } = this;
    for (let k = 0, m = src.length; k < m; k++) {
      const s = src[k]!;
      const t = dst[k]!;
      let dx = x[t]! + vx[t]! - x[s]! - vx[s]! || this.jiggle();
      let dy = y[t]! + vy[t]! - y[s]! - vy[s]! || this.jiggle();
      let dz = z[t]! + vz[t]! - z[s]! - vz[s]! || this.jiggle();
      let l = Math.sqrt(dx * dx + dy * dy + dz * dz);
      l = ((l - this.distance[k]!) / l) * alpha * this.strength[k]!;
      dx *= l;
      dy *= l;
      dz *= l;
      let b = this.bias[k]!;
      vx[t] -= dx * b;
      vy[t] -= dy * b;
      vz[t] -= dz * b;
      b = 1 - b;
      vx[s] += dx * b;
      vy[s] += dy * b;
      vz[s] += dz * b;
    }
  }

  private centre() {
    const { x, y, z, n } = this;
    let sx = 0;
    let sy = 0;
    let sz = 0;
    for (let i = 0; i < n; i++) {
      sx += x[i] || 0;
      sy += y[i] || 0;
      sz += z[i] || 0;
    }
    sx = sx / n;
    sy = sy / n;
    sz = sz / n;
    for (let i = 0; i < n; i++) {
      if (sx) x[i] -= sx;
      if (sy) y[i] -= sy;
      if (sz) z[i] -= sz;
    }
  }

  private grow(size: number) {
    const child = new Int32Array(size * 8);
    child.set(this.child.subarray(0, this.inner * 8));
    this.child = child;
    for (const k of ["cx", "cy", "cz", "value"] as const) {
      const a = new Float64Array(size);
      a.set(this[k].subarray(0, this.inner));
      this[k] = a;
    }
  }

  private newInner(): number {
    if (this.inner * 8 >= this.child.length) this.grow(this.inner * 2);
    this.child.fill(0, this.inner * 8, this.inner * 8 + 8);
    return this.inner++;
  }

  private build() {
    const { x, y, z, n } = this;
    this.inner = 0;
    this.root = 0;
    this.depth = 0;
    if (n === 0) return;
    let minX = Infinity;
    let minY = Infinity;
    let minZ = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    let maxZ = -Infinity;
    for (let i = 0; i < n; i++) {
      const px = x[i]!;
      const py = y[i]!;
      const pz = z[i]!;
      if (px < minX) minX = px;
      if (px > maxX) maxX = px;
      if (py < minY) minY = py;
      if (py > maxY) maxY = py;
      if (pz < minZ) minZ = pz;
      if (pz > maxZ) maxZ = pz;
    }
    // A cube from whole numbers, doubled until it holds every point, so
    // that halving it stays exact.
    const x0 = Math.floor(minX);
    const y0 = Math.floor(minY);
    const z0 = Math.floor(minZ);
    let t = 1;
    while (maxX >= x0 + t || maxY >= y0 + t || maxZ >= z0 + t) t *= 2;
    this.rootWidth = t;
    for (let i = 0; i < n; i++) this.insert(i, x0, y0, z0, x0 + t, y0 + t, z0 + t);
  }

  private insert(p: number, x0: number, y0: number, z0: number, x1: number, y1: number, z1: number) {
    const px = this.x[p]!;
    const py = this.y[p]!;
    const pz = this.z[p]!;
    this.next[p] = -1;
    if (this.root === 0) {
      this.root = -(p + 1);
      return;
    }
    const child = () => this.child;
    // `slot` is where the current node hangs: -1 for the root.
    let slot = -1;
    let node = this.root;
    let depth = 0;
    let xm = 0;
    let ym = 0;
    let zm = 0;
    while (node > 0) {
      const k = node - 1;
      const right = px >= (xm = (x0 + x1) / 2);
      if (right) x0 = xm;
      else x1 = xm;
      const bottom = py >= (ym = (y0 + y1) / 2);
      if (bottom) y0 = ym;
      else y1 = ym;
      const deep = pz >= (zm = (z0 + z1) / 2);
      if (deep) z0 = zm;
      else z1 = zm;
      slot = k * 8 + (((deep ? 1 : 0) << 2) | ((bottom ? 1 : 0) << 1) | (right ? 1 : 0));
      depth++;
      node = child()[slot]!;
      if (node === 0) {
        child()[slot] = -(p + 1);
        if (depth > this.depth) this.depth = depth;
        return;
      }
    }
    // A leaf: the same place chains; another splits until they part.
    const q = -node - 1;
    const qx = this.x[q]!;
    const qy = this.y[q]!;
    const qz = this.z[q]!;
    if (px === qx && py === qy && pz === qz) {
      this.next[p] = q;
      if (slot < 0) this.root = -(p + 1);
      else child()[slot] = -(p + 1);
      return;
    }
    let i: number;
    let j: number;
    let parent: number;
    do {
      parent = this.newInner();
      if (slot < 0) this.root = parent + 1;
      else child()[slot] = parent + 1;
      const right = px >= (xm = (x0 + x1) / 2);
      if (right) x0 = xm;
      else x1 = xm;
      const bottom = py >= (ym = (y0 + y1) / 2);
      if (bottom) y0 = ym;
      else y1 = ym;
      const deep = pz >= (zm = (z0 + z1) / 2);
      if (deep) z0 = zm;
      else z1 = zm;
      i = ((deep ? 1 : 0) << 2) | ((bottom ? 1 : 0) << 1) | (right ? 1 : 0);
      j = ((qz >= zm ? 1 : 0) << 2) | ((qy >= ym ? 1 : 0) << 1) | (qx >= xm ? 1 : 0);
      slot = parent * 8 + i;
      depth++;
    } while (i === j);
    child()[parent * 8 + j] = node;
    child()[parent * 8 + i] = -(p + 1);
    if (depth > this.depth) this.depth = depth;
  }

  // Charges and their centres, children before parents (a child is always
  // made after its parent).
  private accumulate() {
    const { child, cx, cy, cz, value, leafValue, next, x, y, z, charge } = this;
    const half = Math.sqrt(4 / 8);
    for (let k = this.inner - 1; k >= 0; k--) {
      let s = 0;
      let weight = 0;
      let ax = 0;
      let ay = 0;
      let az = 0;
      for (let c = 0; c < 8; c++) {
        const r = child[k * 8 + c]!;
        if (r === 0) continue;
        let v: number;
        let qx: number;
        let qy: number;
        let qz: number;
        if (r > 0) {
          v = value[r - 1]!;
          qx = cx[r - 1]!;
          qy = cy[r - 1]!;
          qz = cz[r - 1]!;
        } else {
          const p = -r - 1;
          v = leafSum(p, charge, next, leafValue);
          qx = x[p]!;
          qy = y[p]!;
          qz = z[p]!;
        }
        const w = Math.abs(v);
        if (!w) continue;
        s += v;
        weight += w;
        ax += w * (qx || 0);
        ay += w * (qy || 0);
        az += w * (qz || 0);
      }
      value[k] = s * half;
      cx[k] = ax / weight;
      cy[k] = ay / weight;
      cz[k] = az / weight;
    }
    if (this.root < 0) leafSum(-this.root - 1, charge, next, leafValue);
  }

  private manyBody(alpha: number) {
    this.build();
    if (this.root === 0) return;
    this.accumulate();
    const need = (this.depth + 2) * 8;
    if (this.stackRef.length < need) {
      this.stackRef = new Int32Array(need * 2);
      this.stackW = new Float64Array(need * 2);
    }
    const { child, cx, cy, cz, value, leafValue, next, x, y, z, vx, vy, vz, charge, stackRef, stackW } = this;
    const theta2 = THETA * THETA;
    for (let i = 0; i < this.n; i++) {
      const nx = x[i]!;
      const ny = y[i]!;
      const nz = z[i]!;
      let top = 0;
      stackRef[0] = this.root;
      stackW[0] = this.rootWidth;
      top = 1;
      while (top > 0) {
        top--;
        const r = stackRef[top]!;
        const w = stackW[top]!;
        let v: number;
        let dx: number;
        let dy: number;
        let dz: number;
        if (r > 0) {
          v = value[r - 1]!;
          if (!v) continue;
          dx = cx[r - 1]! - nx;
          dy = cy[r - 1]! - ny;
          dz = cz[r - 1]! - nz;
        } else {
          const p = -r - 1;
          v = leafValue[p]!;
          if (!v) continue;
          dx = x[p]! - nx;
          dy = y[p]! - ny;
          dz = z[p]! - nz;
        }
        let l = dx * dx + dy * dy + dz * dz;
        if ((w * w) / theta2 < l) {
          // Far enough: the cell acts as one charge at its centre.
          if (dx === 0) (dx = this.jiggle()), (l += dx * dx);
          if (dy === 0) (dy = this.jiggle()), (l += dy * dy);
          if (dz === 0) (dz = this.jiggle()), (l += dz * dz);
          if (l < 1) l = Math.sqrt(l);
          vx[i] += (dx * v * alpha) / l;
          vy[i] += (dy * v * alpha) / l;
          vz[i] += (dz * v * alpha) / l;
          continue;
        }
        if (r > 0) {
          // Children pushed last to first so that the first is visited first.
          const base = (r - 1) * 8;
          const half = w / 2;
          for (let c = 7; c >= 0; c--) {
            const ch = child[base + c]!;
            if (ch === 0) continue;
            stackRef[top] = ch;
            stackW[top] = half;
            top++;
          }
          continue;
        }
        let p = -r - 1;
        if (p !== i || next[p]! >= 0) {
          if (dx === 0) (dx = this.jiggle()), (l += dx * dx);
          if (dy === 0) (dy = this.jiggle()), (l += dy * dy);
          if (dz === 0) (dz = this.jiggle()), (l += dz * dz);
          if (l < 1) l = Math.sqrt(l);
        }
        do {
          if (p !== i) {
            const f = (charge[p]! * alpha) / l;
            vx[i] += dx * f;
            vy[i] += dy * f;
            vz[i] += dz * f;
          }
          p = next[p]!;
        } while (p >= 0);
      }
    }
  }
}

// The charge of a leaf: its chain of coincident points, kept on its first.
function leafSum(p: number, charge: Float64Array, next: Int32Array, out: Float64Array): number {
  let s = 0;
  let q = p;
  do {
    s += charge[q]!;
    q = next[q]!;
  } while (q >= 0);
  out[p] = s;
  return s;
}
