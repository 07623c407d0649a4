import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import hostileNames from "../../../tests/hostile-names.json";
import { installFakeHost, settle, type FakeHost } from "../../../tests/fakeHost";
import { control, resetStores, target } from "../../../tests/stores";
import type { Control } from "@/shared/bridge";
import { Toaster } from "@/shared/notifications";
import { controlsStore } from "@/shared/stores";
import { MainDragAndDrop } from "../dnd/MainDragAndDrop";
import { ControlList } from "./ControlList";
import { DUPLICATE_EFFECT_TEXT } from "./TargetRow";

let host: FakeHost;

async function show(controls: Control[]) {
  host = installFakeHost({ controls: structuredClone(controls) });
  controlsStore.getState().setControls(controls);
  render(
    <MainDragAndDrop>
      <ControlList />
      <Toaster />
    </MainDragAndDrop>,
  );
}

const card = (name: string) => screen.getByLabelText(name, { selector: "[data-slot=frame]" });
const open = (name: string) => fireEvent.click(within(card(name)).getByText(name));

// A notice would have been drawn by now: the fake host answers at once.
async function noNotice() {
  await new Promise((resolve) => setTimeout(resolve, 50));
  expect(document.querySelector("[data-sonner-toast]")).toBeNull();
}

async function menuItem(cardName: string, item: string) {
  await userEvent.click(within(card(cardName)).getByRole("button", { name: "Control menu" }));
  return screen.findByRole("menuitem", { name: item });
}

beforeEach(() => resetStores());

describe("the control list", () => {
  it("asks for an effect when there is no Control", async () => {
    await show([]);
    expect(screen.getByText("Double-click an effect to add")).toBeTruthy();
  });

  it("opens a card on a click of its head, offering an empty body for drops", async () => {
    await show([control("a", "Blur")]);
    expect(screen.queryByText("Drop targets here")).toBeNull();
    open("Blur");
    expect(screen.getByText("Drop targets here")).toBeTruthy();
    open("Blur");
    await waitFor(() => expect(screen.queryByText("Drop targets here")).toBeNull());
  });

  it("shows the targets again each time a card is opened anew", async () => {
    await show([control("a", "Blur", [target("layer", 1), target("clip", 2)])]);
    const rows = () => within(card("Blur")).queryAllByRole("listitem").map((row) => row.textContent);
    expect(rows()).toEqual([]);
    for (let round = 0; round < 2; round++) {
      open("Blur");
      expect(rows()).toEqual(["layer 1", "clip 2"]);
      expect(card("Blur").querySelector("[data-slot=collapsible-trigger]")!.getAttribute("aria-expanded")).toBe("true");
      open("Blur");
      await waitFor(() => expect(rows()).toEqual([]));
    }
  });

  it.each([
    ["one missing target among linked ones", [target("layer", 1), target("clip", 2, "effect_missing")], true],
    ["an ambiguous target only", [target("layer", 1), target("clip", 2, "effect_ambiguous")], false],
    ["linked targets only", [target("layer", 1)], false],
  ])("tints a card with %s: %s", async (_case, targets, tinted) => {
    await show([control("a", "Blur", targets)]);
    expect(card("Blur").hasAttribute("data-missing")).toBe(tinted);
  });

  it("offers only Remove for a missing composition, Reapply too for a missing clip, and explains a duplicate", async () => {
    await show([
      control("a", "Blur", [
        { ...target("composition", 0, "target_missing"), name: "" },
        { ...target("clip", 7, "effect_missing"), name: "" },
        { ...target("layergroup", 12, "effect_ambiguous"), name: "" },
      ]),
    ]);
    open("Blur");
    const rows = within(card("Blur")).getAllByRole("listitem");
    expect(rows.map((row) => row.textContent)).toEqual(["Composition", "Clip 7", "Group 12"]);
    const buttons = (row: HTMLElement) => within(row).queryAllByRole("button").map((b) => b.getAttribute("aria-label"));
    expect(buttons(rows[0]!)).toEqual(["Remove target"]);
    expect(buttons(rows[1]!)).toEqual(["Reapply target", "Remove target"]);
    expect(within(rows[2]!).getByRole("img", { name: DUPLICATE_EFFECT_TEXT }).getAttribute("title")).toBe(DUPLICATE_EFFECT_TEXT);
  });

  it("disables Reset, Delete and the pending target's Remove while a target is pending", async () => {
    await show([control("a", "Blur", [target("layer", 1), target("layer", 2, "pending_add")])]);
    open("Blur");
    const removes = within(card("Blur")).getAllByRole("button", { name: "Remove target" }) as HTMLButtonElement[];
    expect(removes.map((b) => b.disabled)).toEqual([false, true]);
    const reset = await menuItem("Blur", "Reset");
    expect(reset.getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("menuitem", { name: "Delete" }).getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("menuitem", { name: "Rename" }).getAttribute("aria-disabled")).toBeNull();
  });

  it("invokes one reapply for two quick clicks and spins meanwhile", async () => {
    await show([control("a", "Blur", [target("clip", 7, "effect_missing")])]);
    host.hold("add_target_to_control");
    open("Blur");
    const reapply = within(card("Blur")).getByRole("button", { name: "Reapply target" });
    fireEvent.click(reapply);
    fireEvent.click(reapply);
    await settle(host);
    expect(host.invoked("add_target_to_control")).toEqual([
      { command: "add_target_to_control", args: { controlId: "a", target: { kind: "clip", resolume_id: 7 } } },
    ]);
    expect((reapply as HTMLButtonElement).disabled).toBe(true);
    host.take("add_target_to_control")!.reply(control("a", "Blur", [target("clip", 7)]));
    await settle(host);
    expect(within(card("Blur")).queryByRole("button", { name: "Reapply target" })).toBeNull();
  });

  it.each([
    ["delete", "delete_control", "Failed to delete control:"],
    ["remove", "remove_target_from_control", "Failed to remove target:"],
    ["reapply", "add_target_to_control", "Failed to reapply target:"],
  ])("writes a refused %s to the console only, leaving the card", async (action, command, text) => {
    await show([control("a", "Blur", [target("layer", 1, "target_missing")])]);
    host.on(command, () => {
      throw "Not found: Control not found: a";
    });
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    open("Blur");
    if (action === "delete") await userEvent.click(await menuItem("Blur", "Delete"));
    else fireEvent.click(within(card("Blur")).getByRole("button", { name: action === "remove" ? "Remove target" : "Reapply target" }));
    await settle(host);
    expect(log).toHaveBeenCalledWith(text, "Not found: Control not found: a");
    await noNotice();
    expect(within(card("Blur")).getAllByRole("listitem")).toHaveLength(1);
  });

  it("deletes and removes when the host agrees", async () => {
    await show([control("a", "Blur", [target("layer", 1), target("layer", 2)]), control("b", "Glow")]);
    open("Blur");
    fireEvent.click(within(card("Blur")).getAllByRole("button", { name: "Remove target" })[0]!);
    await settle(host);
    expect(within(card("Blur")).getAllByRole("listitem").map((r) => r.textContent)).toEqual(["layer 2"]);
    await userEvent.click(await menuItem("Blur", "Delete"));
    await settle(host);
    expect(controlsStore.getState().controls.map((c) => c.id)).toEqual(["b"]);
  });

  it("keeps a refused reset as the Control's error, without a notice", async () => {
    await show([control("a", "Blur")]);
    host.on("reset_control", () => {
      throw "Internal: state worker dropped reply";
    });
    await userEvent.click(await menuItem("Blur", "Reset"));
    await settle(host);
    expect(controlsStore.getState().operationStates).toEqual({ a: { loading: false, error: "Internal: state worker dropped reply" } });
    await noNotice();
    expect(screen.getByText("Blur")).toBeTruthy();
  });
});

describe("the rename editor", () => {
  async function startRename() {
    await show([control("a", "Blur")]);
    await userEvent.click(await menuItem("Blur", "Rename"));
    const input = (await screen.findByRole("textbox", { name: "Control name" })) as HTMLInputElement;
    return input;
  }

  it("opens with the name selected and renames on Enter", async () => {
    const input = await startRename();
    await waitFor(() => expect(document.activeElement).toBe(input));
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 4]);
    fireEvent.change(input, { target: { value: "  Soft blur " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await settle(host);
    expect(host.invoked("rename_target")).toEqual([{ command: "rename_target", args: { controlId: "a", newName: "Soft blur" } }]);
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it.each([
    [
      "Escape and the blur of the closing input",
      (input: HTMLInputElement) =>
        act(() => {
          fireEvent.keyDown(input, { key: "Escape" });
          fireEvent.blur(input);
        }),
    ],
    ["leaving with the same name between blanks", (input: HTMLInputElement) => (fireEvent.change(input, { target: { value: " Blur " } }), fireEvent.blur(input))],
  ])("renames nothing after %s", async (_case, leave) => {
    const input = await startRename();
    fireEvent.change(input, { target: { value: "Other" } });
    leave(input);
    await settle(host);
    expect(host.invoked("rename_target")).toEqual([]);
    expect(screen.queryByRole("textbox")).toBeNull();
    expect(card("Blur")).toBeTruthy();
  });

  it("does not toggle the card on clicks inside the input", async () => {
    const input = await startRename();
    fireEvent.click(input);
    expect(screen.queryByText("Drop targets here")).toBeNull();
  });
});

describe("hostile names", () => {
  it.each(hostileNames.map(({ case: label, name }) => [label, name]))("shows a name with %s as text", async (_case, name) => {
    await show([control("a", name, [{ ...target("layer", 1), name }])]);
    const shown = document.querySelector("[data-control-id=a]")!;
    fireEvent.click(shown.querySelector("[data-slot=collapsible-trigger]")!);
    expect(shown.querySelector("[data-slot=control-card-header]")!.textContent).toBe(name);
    expect(within(shown as HTMLElement).getByRole("listitem").textContent).toBe(name);
    expect(document.querySelector("img[src='x']")).toBeNull();
    expect((window as { __hit?: number }).__hit).toBeUndefined();
  });
});

describe("store updates", () => {
  it("redraws only the card whose Control changed", async () => {
    await show([control("a", "A"), control("b", "B")]);
    const before = card("B");
    act(() => controlsStore.getState().setControls([control("a", "A2"), control("b", "B")]));
    expect(card("B")).toBe(before);
    expect(screen.getByText("A2")).toBeTruthy();
  });
});
