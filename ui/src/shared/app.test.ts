import { describe, expect, it } from "vitest";
import { appName, appVersion } from "./app";

describe("the product's identity", () => {
  it("carries the version the build was given, 1.1.1 when none was", () => {
    expect(appName).toBe("Ovrel");
    expect(appVersion).toBe(process.env.OVREL_VERSION?.trim() || "1.1.1");
  });
});
