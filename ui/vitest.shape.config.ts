import { defineConfig } from "vitest/config";

// The fixture's shape check against the built program (ctest ui.shape).
export default defineConfig({ test: { include: ["tests/shape.check.ts"] } });
