import { defineConfig } from "vite";

// The build goes to the folder CMake names (build/ui/dist); every file is
// embedded in the program and served from tarnelo-ui://localhost/.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: process.env.TARNELO_UI_OUT ?? "dist",
    emptyOutDir: true,
    // Fonts and icons stay files: the page's policy allows no data: fonts.
    assetsInlineLimit: 0,
    target: "es2020",
    // A script fetched later is asked for by its import alone, never by a
    // <link rel="modulepreload"> beside it: the window's web view keeps a
    // preload that failed as the module's answer for the page's life, so the
    // view would never load again, while a failed import is fetched anew.
    modulePreload: false,
    reportCompressedSize: false,
  },
});
