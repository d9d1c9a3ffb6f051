import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Relative asset paths: the same build is served under the desktop scheme's
// root and under the browser transport's per-launch token prefix.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: process.env.KESTRIN_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    // One script and one stylesheet; nothing is loaded lazily.
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        assetFileNames: (info) =>
          info.name === "style.css" ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["tests/**/*.test.ts"],
  },
});
