import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, settle } from "../../../tests/fakeHost";
import { resetStores } from "../../../tests/stores";
import { Toaster } from "@/shared/notifications";
import { controlsStore, effectsStore } from "@/shared/stores";
import { EffectsPanel, rankEffects } from "./EffectsPanel";

const effects = ["Blur", "Glow", "Hue Rotate"].map((name) => ({ uri: `effect:///video/${name}`, name }));

beforeEach(() => resetStores());

describe("the effects panel", () => {
  it("shows only the search while there are no effects", () => {
    render(<EffectsPanel />);
    expect(screen.getByRole("combobox")).toBeTruthy();
    expect(screen.queryByText("All Effects")).toBeNull();
    expect(screen.queryAllByRole("option")).toEqual([]);
  });

  it("makes one Control per double-click, appended in order", async () => {
    const host = installFakeHost();
    act(() => effectsStore.setState({ availableEffects: effects }));
    render(<EffectsPanel />);
    expect(screen.getByText("All Effects")).toBeTruthy();
    fireEvent.doubleClick(screen.getByRole("option", { name: "Glow" }));
    await settle(host);
    fireEvent.doubleClick(screen.getByRole("option", { name: "Glow" }));
    await settle(host);
    expect(host.invoked("create_control").map((c) => c.args)).toEqual([
      { name: "Glow", effectUri: "effect:///video/Glow" },
      { name: "Glow", effectUri: "effect:///video/Glow" },
    ]);
    expect(controlsStore.getState().controls.map((c) => [c.name, c.order])).toEqual([
      ["Glow", 0],
      ["Glow", 1],
    ]);
  });

  it("writes a refused creation to the console, and nothing else", async () => {
    const host = installFakeHost();
    host.on("create_control", () => {
      throw "Validation: bad effect";
    });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    act(() => effectsStore.setState({ availableEffects: effects }));
    render(
      <>
        <EffectsPanel />
        <Toaster />
      </>,
    );
    fireEvent.doubleClick(screen.getByRole("option", { name: "Blur" }));
    await settle(host);
    expect(log).toHaveBeenCalledWith("Failed to create control:", "Validation: bad effect");
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(document.querySelector("[data-sonner-toast]")).toBeNull();
    expect(controlsStore.getState().controls).toEqual([]);
  });
});

describe("the effects a search finds", () => {
  const named = (names: string[]) => names.map((name, i) => ({ name, uri: `effect:///video/${i}` }));
  it.each([
    ["", ["Blur", "Glow"], ["Blur", "Glow"]],
    ["glow", ["Blur", "Bloom Glow", "Glow B", "Glow", "Glow A"], ["Glow", "Glow B", "Glow A", "Bloom Glow"]],
    // Scored as cmdk scores an item's value: without its surrounding blanks.
    ["edge", [" Edge ", "Edge"], [" Edge ", "Edge"]],
    ["zzz", ["Blur", "Glow"], []],
  ])("%j in %j gives %j", (search, names, found) => {
    expect(rankEffects(named(names), search).map((effect) => effect.name)).toEqual(found);
  });
});
