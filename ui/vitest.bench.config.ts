import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The UI's benchmarks (bench/ui): not part of the unit tests, run on demand.
// Their packages resolve from the UI's own node_modules.
const mod = (name: string) => fileURLToPath(new URL(`./node_modules/${name}`, import.meta.url));
export default defineConfig({
  cacheDir: fileURLToPath(new URL("./node_modules/.vite-bench", import.meta.url)),
  resolve: { alias: { "@lezer/markdown": mod("@lezer/markdown"), "d3-force-3d": mod("d3-force-3d"), vitest: mod("vitest"), yaml: mod("yaml") } },
  server: { fs: { allow: [".."] } },
  test: { root: "..", include: ["bench/ui/*.bench.ts"], testTimeout: 600_000 },
});
