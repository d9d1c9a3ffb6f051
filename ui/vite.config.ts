import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// `npm run dev` serves the interface's sources with hot reload and passes the
// calls to the back end on to a running `kestrin --serve-ui`, whose printed
// address KESTRIN_SERVE_UI names. Open the same path on the dev server
// (http://127.0.0.1:5173/<token>/): the page takes the token from its path. The
// back end accepts only its own Host and Origin, so the proxy sends those.
function serveUiProxy() {
  const address = process.env.KESTRIN_SERVE_UI;
  if (!address) return undefined;
  const url = new URL(address);
  const token = url.pathname.split("/")[1] ?? "";
  const target = url.origin;
  const route = {
    target,
    changeOrigin: true,
    configure: (proxy: { on: (event: "proxyReq", fn: (request: { setHeader: (name: string, value: string) => void }) => void) => void }) => {
      proxy.on("proxyReq", (request) => request.setHeader("Origin", target));
    },
  };
  return {
    [`/${token}/invoke/`]: route,
    [`/${token}/events`]: route,
    [`/${token}/dialog`]: route,
  };
}

// Relative asset paths: the same build is served under the desktop scheme's
// root and under the browser transport's per-launch token prefix.
export default defineConfig({
  base: "./",
  plugins: [react()],
  server: { host: "127.0.0.1", proxy: serveUiProxy() },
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
