// The graph renderer, loaded on demand (its own "engine" chunk): one
// instanced mesh for the nodes, one buffer of line segments for the links
// (each link a curve cut into a few segments), at most 400 labels drawn as
// page elements over the canvas, and small pulses along busy links.

import * as THREE from "three";
import { OnDemandFrames } from "./frames";
import type { GraphModel, GraphNode } from "./model";

export const MAX_LABELS = 400;
export const CURVATURE = 0.35;
const CURVE_PARTS = 4;
const CLICK_SLOP = 6;
const HOVER_EVERY_MS = 50;
const FLY_MS = 1400;
const PULSES = 3;

export function nodeSize(n: GraphNode): number {
  if (n.kind === "tag") return 1.8 * Math.cbrt(6 + 1.5 * n.deg) * 1.1;
  if (n.kind === "folder") return 1.8 * Math.cbrt(2 + 0.6 * n.deg);
  return 1.8 * Math.cbrt(1 + 0.45 * n.deg);
}

// The camera distance that frames every node: 2.1 times the 97th percentile
// of the distances from the centre, at least 20, widened for narrow windows.
export function frameDistance(pos: Float32Array, count: number, aspect: number): { centre: THREE.Vector3; distance: number } {
  const centre = new THREE.Vector3();
  if (count === 0) return { centre, distance: 20 };
  let sx = 0;
  let sy = 0;
  let sz = 0;
  for (let i = 0; i < count; i++) {
    sx += pos[i * 3]!;
    sy += pos[i * 3 + 1]!;
    sz += pos[i * 3 + 2]!;
  }
  centre.set(sx / count, sy / count, sz / count);
  const d = new Float64Array(count);
  for (let i = 0; i < count; i++) {
    const dx = pos[i * 3]! - centre.x;
    const dy = pos[i * 3 + 1]! - centre.y;
    const dz = pos[i * 3 + 2]! - centre.z;
    d[i] = Math.sqrt(dx * dx + dy * dy + dz * dz);
  }
  d.sort((a, b) => a - b);
  const p97 = d[Math.min(d.length - 1, Math.floor(d.length * 0.97))]!;
  let distance = Math.max(20, 2.1 * p97);
  if (aspect < 1) distance /= Math.max(aspect, 0.35);
  return { centre, distance };
}

export interface EngineStyle {
  colors: Float32Array; // red, green and blue (sRGB, 0 to 1) per model node
  labels: readonly number[]; // the nodes that carry a label, first ones first
}

// sRGB channel (k/255) to the renderer's linear working space.
const LINEAR = Float32Array.from({ length: 256 }, (_, k) => new THREE.Color().setRGB(k / 255, 0, 0, THREE.SRGBColorSpace).r);
const linear = (v: number) => LINEAR[Math.max(0, Math.min(255, Math.round(v * 255)))]!;

export interface EngineEvents {
  pick(index: number | undefined): void;
  hover(index: number | undefined, x: number, y: number): void;
}

const OBLIQUE = new THREE.Vector3(0.55, 0.45, 0.7).normalize();

// The stage follows the page's theme: the colours drawn for it besides the
// nodes' own (dimmed nodes and links fade towards the stage, the focused
// node's links stand out from it, pulses are the stage's opposite).
export type StageTheme = "dark" | "light";
const STAGE: Record<StageTheme, { dim: number; line: number; hot: number; pulse: number; lineOpacity: number }> = {
  dark: { dim: 0x3a4150, line: 0x8fa3b8, hot: 0xffd27a, pulse: 0xffffff, lineOpacity: 0.45 },
  light: { dim: 0xd5dbe3, line: 0x607086, hot: 0xc2680a, pulse: 0x1d2330, lineOpacity: 0.5 },
};

export class GraphEngine {
  private renderer: THREE.WebGLRenderer;
  private scene = new THREE.Scene();
  private camera: THREE.PerspectiveCamera;
  private mesh?: THREE.InstancedMesh;
  private lines?: THREE.LineSegments;
  private pulses?: THREE.Points;
  private labelBox: HTMLDivElement;
  private labelEls: { el: HTMLSpanElement; node: number }[] = [];
  private model?: GraphModel;
  private visible = new Int32Array(); // instance → model node
  private sizes = new Float32Array(); // per instance
  // Drawn links: source and target node of each.
  private drawn = new Int32Array();
  private pos: Float32Array = new Float32Array();
  private style?: EngineStyle;
  private target = new THREE.Vector3();
  private spherical = new THREE.Spherical(100, Math.acos(OBLIQUE.y), Math.atan2(OBLIQUE.x, OBLIQUE.z));
  private fly?: { from: THREE.Vector3; to: THREE.Vector3; fromR: number; toR: number; start: number };
  private focus: number | undefined;
  private frames: OnDemandFrames;
  private raycaster = new THREE.Raycaster();
  private lastHover = 0;
  private pulseLinks: number[] = [];
  private readonly sphere = new THREE.SphereGeometry(1, 14, 10);
  private readonly nodeMaterial = new THREE.MeshBasicMaterial();
  private readonly lineMaterial = new THREE.LineBasicMaterial({ vertexColors: true, transparent: true, opacity: STAGE.dark.lineOpacity });
  private readonly pulseMaterial = new THREE.PointsMaterial({ color: STAGE.dark.pulse, size: 1.6 });
  private stage = STAGE.dark;
  private readonly onResize: ResizeObserver;
  // Frame times, for the benchmark, which draws every frame.
  frameTimes: number[] = [];
  private drawAlways = false;
  private lastFrame = 0;
  private fence: WebGLSync | null = null;
  private viewW = 1;
  private viewH = 1;
  private bufferW = 0;
  private bufferH = 0;

  constructor(
    private readonly host: HTMLElement,
    private readonly events: EngineEvents,
    private readonly reducedMotion: boolean,
    theme: StageTheme = "dark",
  ) {
    this.renderer = new THREE.WebGLRenderer({ antialias: false, alpha: true });
    this.renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    this.renderer.domElement.className = "graph-canvas";
    // Reading back each shader's log waits for the GPU: the shaders are ours
    // and fixed.
    this.renderer.debug.checkShaderErrors = false;
    host.appendChild(this.renderer.domElement);
    this.labelBox = document.createElement("div");
    this.labelBox.className = "graph-labels";
    this.labelBox.setAttribute("aria-hidden", "true");
    host.appendChild(this.labelBox);
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.1, 100000);
    // Drawn on demand: after a change, while flying, and for the pulses at
    // most ten times a second while changes come (software rendering must
    // not starve the page); nothing at all once the stage is still.
    this.frames = new OnDemandFrames(
      {
        continuous: () => this.drawAlways,
        flying: () => this.fly !== undefined,
        gpuBusy: () => this.gpuBusy(),
        draw: (t) => {
          if (this.lastFrame) this.frameTimes.push(t - this.lastFrame);
          if (this.frameTimes.length > 600) this.frameTimes.shift();
          this.lastFrame = t;
          this.draw(t);
          this.fenceFrame();
        },
      },
      !reducedMotion,
    );
    this.onResize = new ResizeObserver(() => this.resize());
    this.onResize.observe(host);
    this.resize();
    this.bindPointer();
    // A context the system took away and gave back holds no picture, and a
    // still stage asks for no frame by itself.
    this.renderer.domElement.addEventListener("webglcontextrestored", () => {
      this.fence = null;
      this.frames.changed();
    });
    this.setTheme(theme);
    this.warmShaders();
  }

  setTheme(theme: StageTheme) {
    this.stage = STAGE[theme];
    this.lineMaterial.opacity = this.stage.lineOpacity;
    this.pulseMaterial.color.set(this.stage.pulse);
    this.applyColors();
    this.frames.changed();
  }

  // Every frame drawn, changed or not (the benchmark).
  get continuous(): boolean {
    return this.drawAlways;
  }
  set continuous(on: boolean) {
    this.drawAlways = on;
    this.frames.wake();
  }

  // A fence after each frame (WebGL 2), to tell when the GPU has drawn it.
  private fenceFrame() {
    const gl = this.renderer.getContext();
    if (typeof WebGL2RenderingContext === "undefined" || !(gl instanceof WebGL2RenderingContext)) return;
    if (this.fence) gl.deleteSync(this.fence);
    this.fence = gl.fenceSync(gl.SYNC_GPU_COMMANDS_COMPLETE, 0);
    gl.flush();
  }

  // Whether the GPU still draws the last frame; asking does not wait.
  private gpuBusy(): boolean {
    if (!this.fence) return false;
    const gl = this.renderer.getContext() as WebGL2RenderingContext;
    if (gl.getSyncParameter(this.fence, gl.SYNC_STATUS) !== gl.SIGNALED) return true;
    gl.deleteSync(this.fence);
    this.fence = null;
    return false;
  }

  // Draws one of each object once, so that their shaders are built now, while
  // the page index still reads, and not on the first frame of the graph.
  private warmShaders() {
    const scene = new THREE.Scene();
    const mesh = new THREE.InstancedMesh(this.sphere, this.nodeMaterial, 1);
    mesh.setColorAt(0, new THREE.Color());
    const lines = new THREE.BufferGeometry();
    lines.setAttribute("position", new THREE.BufferAttribute(new Float32Array(6), 3));
    lines.setAttribute("color", new THREE.BufferAttribute(new Uint8Array(6), 3, true));
    const points = new THREE.BufferGeometry();
    points.setAttribute("position", new THREE.BufferAttribute(new Float32Array(3), 3));
    scene.add(mesh, new THREE.LineSegments(lines, this.lineMaterial), new THREE.Points(points, this.pulseMaterial));
    this.renderer.render(scene, this.camera);
    this.renderer.clear();
    mesh.dispose();
    lines.dispose();
    points.dispose();
  }

  // The drawing buffer only grows: a stage that shrinks (a banner above it,
  // a toolbar that wraps) draws into the buffer's top-left part, since
  // reallocating the buffer holds the page up for tens of milliseconds under
  // software rendering.
  private resize() {
    const w = this.host.clientWidth || 1;
    const h = this.host.clientHeight || 1;
    this.viewW = w;
    this.viewH = h;
    if (w > this.bufferW || h > this.bufferH) {
      this.bufferW = Math.max(w, this.bufferW);
      this.bufferH = Math.max(h, this.bufferH);
      this.renderer.setSize(this.bufferW, this.bufferH, true);
    }
    this.renderer.setViewport(0, this.bufferH - h, w, h);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.frames.changed();
  }

  // Everything here is plain loops over typed arrays: the graph may hold ten
  // thousand notes and thirty thousand links, and the page must stay free.
  setModel(model: GraphModel, style: EngineStyle, pos: Float32Array | undefined) {
    this.model = model;
    this.style = style;
    this.focus = undefined;
    const nodes = model.nodes;
    const n = nodes.length;
    const instanceOf = new Int32Array(n).fill(-1);
    let shown = 0;
    for (let i = 0; i < n; i++) if (!nodes[i]!.hidden) instanceOf[i] = shown++;
    this.visible = new Int32Array(shown);
    this.sizes = new Float32Array(shown);
    for (let i = 0; i < n; i++) {
      const k = instanceOf[i]!;
      if (k < 0) continue;
      this.visible[k] = i;
      this.sizes[k] = nodeSize(nodes[i]!);
    }
    if (this.mesh) {
      this.scene.remove(this.mesh);
      this.mesh.dispose();
    }
    this.mesh = new THREE.InstancedMesh(this.sphere, this.nodeMaterial, Math.max(1, shown));
    this.mesh.count = shown;
    // The camera frames the graph: nothing to cull, and no bounds to work
    // out on every position update.
    this.mesh.frustumCulled = false;
    this.scene.add(this.mesh);

    if (this.lines) {
      this.scene.remove(this.lines);
      this.lines.geometry.dispose();
    }
    const drawn = new Int32Array(model.drawLinks ? model.links.length * 2 : 0);
    let m = 0;
    if (model.drawLinks)
      for (const l of model.links)
        if (!l.anchor && instanceOf[l.source]! >= 0 && instanceOf[l.target]! >= 0) {
          drawn[m * 2] = l.source;
          drawn[m * 2 + 1] = l.target;
          m++;
        }
    this.drawn = drawn.subarray(0, m * 2);
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute("position", new THREE.BufferAttribute(new Float32Array(m * CURVE_PARTS * 6), 3));
    // Bytes for the colours: a quarter of the floats to send to the GPU.
    geometry.setAttribute("color", new THREE.BufferAttribute(new Uint8Array(m * CURVE_PARTS * 6), 3, true));
    this.lines = new THREE.LineSegments(geometry, this.lineMaterial);
    this.lines.frustumCulled = false;
    this.scene.add(this.lines);

    // Pulses run from the busiest notes along their links.
    const busiest: number[] = [];
    for (let k = 0; k < shown; k++) {
      const i = this.visible[k]!;
      busiest.push(i);
      busiest.sort((a, b) => nodes[b]!.deg - nodes[a]!.deg);
      if (busiest.length > PULSES) busiest.pop();
    }
    this.pulseLinks = [];
    for (const b of busiest)
      for (let li = 0; li < m; li++)
        if (this.drawn[li * 2] === b || this.drawn[li * 2 + 1] === b) {
          this.pulseLinks.push(li);
          break;
        }
    if (this.pulses) {
      this.scene.remove(this.pulses);
      this.pulses.geometry.dispose();
    }
    const pg = new THREE.BufferGeometry();
    pg.setAttribute("position", new THREE.BufferAttribute(new Float32Array(this.pulseLinks.length * 3), 3));
    this.pulses = new THREE.Points(pg, this.pulseMaterial);
    this.scene.add(this.pulses);

    this.labelBox.textContent = "";
    this.labelEls = [];
    const labels = document.createDocumentFragment();
    for (const i of style.labels) {
      if (this.labelEls.length >= MAX_LABELS) break;
      if (nodes[i]!.hidden) continue;
      const el = document.createElement("span");
      el.className = `graph-label graph-label-${nodes[i]!.kind}`;
      el.textContent = nodes[i]!.title;
      labels.appendChild(el);
      this.labelEls.push({ el, node: i });
    }
    this.labelBox.appendChild(labels);
    this.applyColors();
    // Until the layout has positions every node waits at the centre.
    this.setPositions(pos && pos.length === n * 3 ? pos : new Float32Array(n * 3), true);
  }

  setPositions(pos: Float32Array, frame = false) {
    // Positions of another node set (a layout still finishing) wait.
    if (!this.model || !this.mesh || pos.length !== this.model.nodes.length * 3) return;
    this.pos = pos;
    // Scale and place each instance straight into its matrix's columns.
    const out = this.mesh.instanceMatrix.array as Float32Array;
    const sizes = this.sizes;
    const visible = this.visible;
    for (let k = 0; k < visible.length; k++) {
      const node = visible[k]!;
      const s = sizes[k]!;
      const o = k * 16;
      out.fill(0, o, o + 16);
      out[o] = s;
      out[o + 5] = s;
      out[o + 10] = s;
      out[o + 12] = pos[node * 3]!;
      out[o + 13] = pos[node * 3 + 1]!;
      out[o + 14] = pos[node * 3 + 2]!;
      out[o + 15] = 1;
    }
    this.mesh.instanceMatrix.needsUpdate = true;
    // Worked out again only when a pointer asks what lies under it.
    this.mesh.boundingSphere = null;
    this.writeLinks();
    this.frames.changed();
    if (frame) this.frameAll(true);
  }

  // Each link as a curve through a control point off its middle, across the
  // link: plain arithmetic over the arrays, since it runs for every link on
  // every position update.
  private writeLinks() {
    if (!this.lines) return;
    const links = this.drawn;
    const attr = this.lines.geometry.getAttribute("position") as THREE.BufferAttribute;
    const out = attr.array as Float32Array;
    const pos = this.pos;
    const ox = OBLIQUE.x;
    const oy = OBLIQUE.y;
    const oz = OBLIQUE.z;
    let o = 0;
    for (let li = 0; li < links.length; li += 2) {
      const a = links[li]! * 3;
      const b = links[li + 1]! * 3;
      const ax = pos[a]!;
      const ay = pos[a + 1]!;
      const az = pos[a + 2]!;
      const bx = pos[b]!;
      const by = pos[b + 1]!;
      const bz = pos[b + 2]!;
      const dx = bx - ax;
      const dy = by - ay;
      const dz = bz - az;
      const len = Math.sqrt(dx * dx + dy * dy + dz * dz);
      let mx = (ax + bx) / 2;
      let my = (ay + by) / 2;
      let mz = (az + bz) / 2;
      // The side: the link crossed with the fixed oblique direction.
      const sx = dy * oz - dz * oy;
      const sy = dz * ox - dx * oz;
      const sz = dx * oy - dy * ox;
      const sl = Math.sqrt(sx * sx + sy * sy + sz * sz);
      if (sl > 0) {
        const k = (len * CURVATURE * 0.5) / sl;
        mx += sx * k;
        my += sy * k;
        mz += sz * k;
      }
      let px = ax;
      let py = ay;
      let pz = az;
      for (let k = 1; k <= CURVE_PARTS; k++) {
        const t = k / CURVE_PARTS;
        const u = 1 - t;
        const qx = u * u * ax + 2 * u * t * mx + t * t * bx;
        const qy = u * u * ay + 2 * u * t * my + t * t * by;
        const qz = u * u * az + 2 * u * t * mz + t * t * bz;
        out[o++] = px;
        out[o++] = py;
        out[o++] = pz;
        out[o++] = qx;
        out[o++] = qy;
        out[o++] = qz;
        px = qx;
        py = qy;
        pz = qz;
      }
    }
    attr.needsUpdate = true;
  }

  private applyColors() {
    if (!this.model || !this.mesh || !this.style) return;
    const near = this.focus !== undefined ? this.neighbours(this.focus) : undefined;
    const dim = new THREE.Color(this.stage.dim);
    const colors = this.style.colors;
    if (!this.mesh.instanceColor) this.mesh.instanceColor = new THREE.InstancedBufferAttribute(new Float32Array(this.mesh.instanceMatrix.count * 3), 3);
    const out = this.mesh.instanceColor.array as Float32Array;
    for (let k = 0; k < this.visible.length; k++) {
      const node = this.visible[k]!;
      let r = linear(colors[node * 3]!);
      let g = linear(colors[node * 3 + 1]!);
      let b = linear(colors[node * 3 + 2]!);
      if (near && !near.has(node)) {
        r += (dim.r - r) * 0.8;
        g += (dim.g - g) * 0.8;
        b += (dim.b - b) * 0.8;
      }
      out[k * 3] = r;
      out[k * 3 + 1] = g;
      out[k * 3 + 2] = b;
    }
    this.mesh.instanceColor.needsUpdate = true;
    if (this.lines) {
      const links = this.drawn;
      const attr = this.lines.geometry.getAttribute("color") as THREE.BufferAttribute;
      const lineOut = attr.array as Uint8Array;
      const bytes = (c: THREE.Color) => [Math.round(c.r * 255), Math.round(c.g * 255), Math.round(c.b * 255)] as const;
      const base = bytes(new THREE.Color(this.stage.line));
      const hot = bytes(new THREE.Color(this.stage.hot));
      const low = bytes(dim);
      let o = 0;
      for (let li = 0; li < links.length; li += 2) {
        const col = this.focus === undefined ? base : links[li] === this.focus || links[li + 1] === this.focus ? hot : low;
        for (let k = 0; k < CURVE_PARTS * 2; k++) {
          lineOut[o++] = col[0];
          lineOut[o++] = col[1];
          lineOut[o++] = col[2];
        }
      }
      attr.needsUpdate = true;
    }
    this.frames.changed();
  }

  neighbours(node: number): Set<number> {
    const out = new Set([node]);
    for (const l of this.model?.links ?? []) {
      if (l.source === node) out.add(l.target);
      if (l.target === node) out.add(l.source);
    }
    return out;
  }

  // Focus a node: neighbours lit, the others dimmed, the camera flies there.
  setFocus(node: number | undefined) {
    this.focus = node;
    this.applyColors();
    if (node === undefined) return this.frameAll(false);
    const to = new THREE.Vector3().fromArray(this.pos, node * 3);
    this.flyTo(to, Math.max(40, nodeSize(this.model!.nodes[node]!) * 14));
  }

  frameAll(instant: boolean) {
    const count = this.model?.nodes.length ?? 0;
    const pts = new Float32Array(this.visible.length * 3);
    for (let k = 0; k < this.visible.length; k++) {
      const n = this.visible[k]! * 3;
      pts[k * 3] = this.pos[n]!;
      pts[k * 3 + 1] = this.pos[n + 1]!;
      pts[k * 3 + 2] = this.pos[n + 2]!;
    }
    const { centre, distance } = frameDistance(pts.length ? pts : this.pos, pts.length ? this.visible.length : count, this.camera.aspect);
    this.spherical.phi = Math.acos(OBLIQUE.y);
    this.spherical.theta = Math.atan2(OBLIQUE.x, OBLIQUE.z);
    if (instant) {
      this.target.copy(centre);
      this.spherical.radius = distance;
      this.fly = undefined;
      this.frames.changed();
    } else this.flyTo(centre, distance);
  }

  private flyTo(to: THREE.Vector3, radius: number) {
    if (this.reducedMotion) {
      this.target.copy(to);
      this.spherical.radius = radius;
      this.fly = undefined;
      this.frames.changed();
      return;
    }
    this.fly = { from: this.target.clone(), to, fromR: this.spherical.radius, toR: radius, start: performance.now() };
    this.frames.changed();
  }

  private draw(t: number) {
    if (this.fly) {
      const k = Math.min(1, (t - this.fly.start) / FLY_MS);
      const e = k < 0.5 ? 2 * k * k : 1 - (-2 * k + 2) ** 2 / 2;
      this.target.lerpVectors(this.fly.from, this.fly.to, e);
      this.spherical.radius = this.fly.fromR + (this.fly.toR - this.fly.fromR) * e;
      if (k >= 1) this.fly = undefined;
    }
    this.camera.position.setFromSpherical(this.spherical).add(this.target);
    this.camera.lookAt(this.target);
    this.movePulses(t);
    this.renderer.render(this.scene, this.camera);
    this.placeLabels();
  }

  private movePulses(t: number) {
    if (!this.pulses || !this.lines) return;
    const links = this.drawn;
    const attr = this.pulses.geometry.getAttribute("position") as THREE.BufferAttribute;
    const a = new THREE.Vector3();
    const b = new THREE.Vector3();
    this.pulseLinks.forEach((li, k) => {
      const s = ((t / 1800 + k / 3) % 1 + 1) % 1;
      a.fromArray(this.pos, links[li * 2]! * 3);
      b.fromArray(this.pos, links[li * 2 + 1]! * 3);
      a.lerp(b, s).toArray(attr.array as Float32Array, k * 3);
    });
    attr.needsUpdate = true;
  }

  private placeLabels() {
    const w = this.host.clientWidth;
    const h = this.host.clientHeight;
    const v = new THREE.Vector3();
    for (const { el, node } of this.labelEls) {
      v.fromArray(this.pos, node * 3).project(this.camera);
      const hidden = v.z > 1 || v.x < -1.1 || v.x > 1.1 || v.y < -1.1 || v.y > 1.1;
      el.style.display = hidden ? "none" : "";
      if (!hidden) el.style.transform = `translate(${((v.x + 1) / 2) * w}px, ${((1 - v.y) / 2) * h}px)`;
    }
  }

  // The node under a point of the canvas.
  nodeAt(x: number, y: number): number | undefined {
    if (!this.mesh) return undefined;
    const r = this.renderer.domElement.getBoundingClientRect();
    const ndc = new THREE.Vector2(((x - r.left) / this.viewW) * 2 - 1, -((y - r.top) / this.viewH) * 2 + 1);
    this.raycaster.setFromCamera(ndc, this.camera);
    const hit = this.raycaster.intersectObject(this.mesh, false)[0];
    return hit?.instanceId !== undefined ? this.visible[hit.instanceId] : undefined;
  }

  // Screen position of a node, for tests and the hover card.
  screenOf(node: number): { x: number; y: number } {
    const v = new THREE.Vector3().fromArray(this.pos, node * 3).project(this.camera);
    const r = this.renderer.domElement.getBoundingClientRect();
    return { x: r.left + ((v.x + 1) / 2) * this.viewW, y: r.top + ((1 - v.y) / 2) * this.viewH };
  }

  private bindPointer() {
    const el = this.renderer.domElement;
    let down: { x: number; y: number; button: number; moved: boolean } | undefined;
    el.addEventListener("contextmenu", (e) => e.preventDefault());
    el.addEventListener("pointerdown", (e) => {
      down = { x: e.clientX, y: e.clientY, button: e.button, moved: false };
      el.setPointerCapture(e.pointerId);
    });
    el.addEventListener("pointermove", (e) => {
      if (down) {
        const dx = e.clientX - down.x;
        const dy = e.clientY - down.y;
        if (!down.moved && Math.hypot(dx, dy) < CLICK_SLOP) return;
        down.moved = true;
        this.fly = undefined;
        this.frames.userMoved();
        if (down.button === 2) {
          // Move: along the camera's own right and up.
          const scale = this.spherical.radius / 600;
          const right = new THREE.Vector3().setFromMatrixColumn(this.camera.matrix, 0).multiplyScalar(-e.movementX * scale);
          const up = new THREE.Vector3().setFromMatrixColumn(this.camera.matrix, 1).multiplyScalar(e.movementY * scale);
          this.target.add(right).add(up);
        } else {
          this.spherical.theta -= e.movementX * 0.006;
          this.spherical.phi = Math.min(Math.PI - 0.05, Math.max(0.05, this.spherical.phi - e.movementY * 0.006));
        }
        return;
      }
      if (e.pointerType !== "mouse") return;
      const now = performance.now();
      if (now - this.lastHover < HOVER_EVERY_MS) return;
      this.lastHover = now;
      this.events.hover(this.nodeAt(e.clientX, e.clientY), e.clientX, e.clientY);
    });
    el.addEventListener("pointerup", (e) => {
      const was = down;
      down = undefined;
      if (was && !was.moved && was.button === 0) this.events.pick(this.nodeAt(e.clientX, e.clientY));
    });
    el.addEventListener(
      "wheel",
      (e) => {
        e.preventDefault();
        this.fly = undefined;
        this.frames.userMoved();
        this.spherical.radius = Math.min(50000, Math.max(5, this.spherical.radius * Math.exp(e.deltaY * 0.001)));
      },
      { passive: false },
    );
  }

  dispose() {
    this.frames.stop();
    if (this.fence) (this.renderer.getContext() as WebGL2RenderingContext).deleteSync(this.fence);
    this.fence = null;
    this.onResize.disconnect();
    this.renderer.dispose();
    this.renderer.domElement.remove();
    this.labelBox.remove();
  }
}
