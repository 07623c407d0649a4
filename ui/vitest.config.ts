// Unit tests and benches of the pages' logic, in happy-dom.
import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config.ts";

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: "happy-dom",
      include: ["src/**/*.test.{ts,tsx}", "tests/*.test.ts"],
      setupFiles: ["tests/setup.ts"],
      restoreMocks: true,
      benchmark: { include: ["bench/**/*.bench.ts"] },
    },
  }),
);
