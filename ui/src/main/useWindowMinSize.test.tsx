import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle } from "../../tests/fakeHost";
import { resetStores } from "../../tests/stores";
import { panelStore } from "@/shared/stores";
import { useWindowMinSize } from "./useWindowMinSize";

beforeEach(() => resetStores());

describe("the window's minimum size", () => {
  it.each([
    [true, true, 964],
    [true, false, 648],
    [false, true, 648],
    [false, false, 332],
  ])("browser %s, effects %s: %i by 500", async (targets, effects, width) => {
    const host = installFakeHost();
    renderHook(() => useWindowMinSize());
    act(() => panelStore.setState({ showTargetList: targets, showEffects: effects }));
    await settle(host);
    expect(host.minSize).toEqual({ width, height: 500 });
  });

  it("writes a refusal to the console", async () => {
    const host = installFakeHost({ windowLabel: "settings" });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    renderHook(() => useWindowMinSize());
    await settle(host);
    expect(log).toHaveBeenCalledWith("Failed to set window min size:", expect.stringContaining("not allowed"));
  });
});
