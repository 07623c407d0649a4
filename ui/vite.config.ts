// Builds the main and settings pages into dist/, stamped with the app version the host reports.
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

const appVersion = process.env.OVREL_VERSION?.trim() || "1.1.1";
const scriptBudgetBytes = 700 * 1024;

// The host embeds every script; a bundle that grows past the budget fails the build rather than the app.
function scriptBudget(): Plugin {
  return {
    name: "ovrel-script-budget",
    apply: "build",
    generateBundle(_options, bundle) {
      let total = 0;
      for (const file of Object.values(bundle)) {
        if (file.type === "chunk") total += Buffer.byteLength(file.code);
      }
      const kb = (total / 1024).toFixed(1);
      this.info(`scripts: ${kb} KB uncompressed (budget ${scriptBudgetBytes / 1024} KB)`);
      if (total > scriptBudgetBytes) this.error(`scripts take ${kb} KB, above the ${scriptBudgetBytes / 1024} KB budget`);
    },
  };
}

const fromHere = (path: string) => fileURLToPath(new URL(path, import.meta.url));

export default defineConfig({
  plugins: [react(), tailwindcss(), scriptBudget()],
  resolve: { alias: { "@": fromHere("./src") } },
  define: { __OVREL_VERSION__: JSON.stringify(appVersion) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: { main: fromHere("./index.html"), settings: fromHere("./settings.html") },
      output: {
        // Chunks both pages load (libraries, bridge, stores, notices and kit) are "shared"; a part a page loads
        // later keeps its own name.
        chunkFileNames: (chunk) => (chunk.isDynamicEntry ? "assets/[name]-[hash].js" : "assets/shared-[hash].js"),
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css")) ? "assets/style-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
});
