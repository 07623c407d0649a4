import type { Server } from "node:http";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import hostileNames from "../hostile-names.json";
import { controls, connectedHost, uuid } from "./fixture";
import { launchChromium, onHost, openPage, screenshotPath, startServer } from "./harness";

let browser: Browser;
let server: Server;
let origin: string;

beforeAll(async () => {
  ({ server, origin } = await startServer());
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  server?.close();
});

async function openMain(options = connectedHost(), viewport = { width: 1100, height: 720 }) {
  const opened = await openPage(browser, `${origin}/index.html`, options, viewport);
  await expect.poll(() => opened.page.locator("[data-slot=command-item]").count()).toBeGreaterThan(0);
  return opened;
}

const card = (page: Page, name: string) => page.locator("[data-slot=frame]", { has: page.getByText(name, { exact: true }) }).first();
const head = (page: Page, name: string) => card(page, name).locator("[data-slot=collapsible-trigger]");
const browserRow = (page: Page, name: string) =>
  page.getByLabel("Composition").locator("[data-slot=command-item]", { hasText: name }).first();
const isOpen = (page: Page, name: string) => card(page, name).locator("[data-slot=collapsible-content]").count();
const cursor = (page: Page) => page.evaluate(() => document.body.style.cursor);
const invoked = (page: Page, command: string) =>
  page.evaluate(
    (name) => (window as unknown as { __fakeHost: { invoked(c: string): { command: string; args: Record<string, unknown> }[] } }).__fakeHost.invoked(name),
    command,
  );

async function center(locator: ReturnType<Page["locator"]>) {
  const box = (await locator.boundingBox())!;
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, box };
}

// Presses, moves in small steps and, unless told otherwise, releases: real pointer input, as a user drags.
async function drag(page: Page, from: { x: number; y: number }, to: { x: number; y: number }, release = true) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 12 });
  if (release) await page.mouse.up();
}

// Resolume begins sending its composition.
const startReceiving = (page: Page) =>
  onHost(page, (host) =>
    host.emit("ovrel:broadcast-state", {
      phase: "receiving",
      is_receiving: true,
      is_processing: false,
      receive_started_at_ms: 1,
      processing_started_at_ms: null,
      active_broadcast_id: 1,
      session_gen: 1,
    }),
  );

describe("the main page's layout", () => {
  it.each([
    [1100, "wide"],
    [964, "wide"],
    [450, "compact"],
    [350, "wrapping"],
  ])("at %i px the header is %s", async (width, layout) => {
    const { page, violations } = await openMain(connectedHost(), { width, height: 640 });
    const header = page.locator("header");
    expect(await header.getAttribute("data-layout")).toBe(layout);
    const reload = page.getByRole("button", { name: "Reload" });
    expect((await reload.textContent())?.trim()).toBe(layout === "wide" ? "Reload" : "");
    const title = await center(page.getByRole("heading", { name: "Ovrel" }));
    const settings = await center(page.getByRole("button", { name: "Settings" }));
    expect(Math.abs(settings.y - title.y)).toBeLessThan(4);
    expect(await header.evaluate((element) => getComputedStyle(element).flexWrap)).toBe(layout === "wrapping" ? "wrap" : "nowrap");
    await page.screenshot({ path: screenshotPath(`main-${width}`) });
    expect(await violations()).toEqual([]);
  });

  it("shows the sync notice's icon alone when compact", async () => {
    const { page } = await openMain(connectedHost(), { width: 450, height: 640 });
    await startReceiving(page);
    const notice = page.getByRole("status", { name: "Parameter sync paused while Resolume syncs" });
    await expect.poll(() => notice.count()).toBe(1);
    expect((await notice.textContent())?.trim()).toBe("");
    expect(await page.getByRole("img", { name: "Receiving" }).count()).toBe(1);
    await page.screenshot({ path: screenshotPath("main-450-receiving") });
  });

  it("follows the panel toggles with the window's minimum size", async () => {
    const { page } = await openMain();
    const minSize = () => page.evaluate(() => (window as unknown as { __fakeHost: { minSize: unknown } }).__fakeHost.minSize);
    await expect.poll(minSize).toEqual({ width: 964, height: 500 });
    await onHost(page, (host) => host.emit("ovrel:toggle-effects", false));
    await expect.poll(minSize).toEqual({ width: 648, height: 500 });
    await onHost(page, (host) => host.emit("ovrel:toggle-target-list", false));
    await expect.poll(minSize).toEqual({ width: 332, height: 500 });
    expect(await page.getByLabel("Composition").isVisible()).toBe(false);
    await page.screenshot({ path: screenshotPath("main-panels-hidden") });
    await onHost(page, (host) => host.emit("ovrel:toggle-target-list", true));
    await expect.poll(minSize).toEqual({ width: 648, height: 500 });
    await expect.poll(() => page.getByLabel("Composition").isVisible()).toBe(true);
  });
});

describe("the side panels", () => {
  it.each([
    ["composition browser", "Composition", "ovrel:toggle-target-list", "intro", "Layer 2"],
    ["effects panel", "Effects", "ovrel:toggle-effects", "kalei", "Blur"],
  ])("forget the %s's search when it is hidden", async (_case, label, event, text, hiddenBySearch) => {
    const { page } = await openMain();
    const toggle = (shown: boolean) =>
      page.evaluate(([name, flag]) => (window as unknown as { __fakeHost: { emit(e: unknown, p: unknown): void } }).__fakeHost.emit(name, flag), [
        event,
        shown,
      ] as const);
    const panel = page.getByLabel(label, { exact: true });
    const search = panel.getByRole("combobox");
    const row = panel.locator("[data-slot=command-item]", { hasText: hiddenBySearch });
    await search.fill(text);
    await expect.poll(() => row.count()).toBe(0);
    await toggle(false);
    await expect.poll(() => panel.isVisible()).toBe(false);
    await toggle(true);
    await expect.poll(() => panel.isVisible()).toBe(true);
    expect(await search.inputValue()).toBe("");
    await expect.poll(() => row.count()).toBe(1);
  });
});

describe("the status ring", () => {
  // Every frame the ring shows over `ms`, as [milliseconds since the watch began, scale, opacity], with
  // the CSS animations running on the page at the end.
  const watchRing = (page: Page, ms: number) =>
    page.evaluate(async (span) => {
      const frames: [number, number, number][] = [];
      const start = performance.now();
      const note = () => {
        const ring = document.querySelector<HTMLElement>("[data-slot=status-ring]");
        if (!ring) return;
        const style = getComputedStyle(ring);
        const scale = style.transform === "none" ? 1 : new DOMMatrixReadOnly(style.transform).a;
        const last = frames.at(-1);
        if (!last || last[1] !== scale || last[2] !== Number(style.opacity)) frames.push([performance.now() - start, scale, Number(style.opacity)]);
      };
      const observer = new MutationObserver(note);
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["style"] });
      note();
      await new Promise((done) => setTimeout(done, span));
      observer.disconnect();
      return { frames, animations: document.getAnimations().length };
    }, ms);

  // When the ring came back to its start, cycle after cycle.
  const cycleStarts = (frames: [number, number, number][]) => frames.filter(([, scale], i) => i > 0 && scale === 1).map(([at]) => at);

  it.each([
    ["connected", 1000],
    ["receiving", 400],
  ] as const)("while %s grows and fades once every %i ms, drawn without a CSS animation", async (state, period) => {
    const { page } = await openMain();
    if (state === "receiving") {
      await startReceiving(page);
    }
    await expect.poll(() => page.locator("[data-indicator]").getAttribute("data-indicator")).toBe(state);
    const { frames, animations } = await watchRing(page, 2.6 * period);
    const starts = cycleStarts(frames);
    expect(starts.length).toBeGreaterThanOrEqual(2);
    for (let i = 1; i < starts.length; i++) expect(Math.abs(starts[i]! - starts[i - 1]! - period)).toBeLessThan(period * 0.15);
    // Within a cycle the ring grows to twice its size while it fades from 0.75 to nothing.
    const cycle = frames.filter(([at]) => at >= starts[0]! && at < starts[1]!);
    expect(cycle[0]!.slice(1)).toEqual([1, 0.75]);
    for (let i = 1; i < cycle.length; i++) {
      expect(cycle[i]![1]).toBeGreaterThan(cycle[i - 1]![1]);
      expect(cycle[i]![2]).toBeLessThan(cycle[i - 1]![2]);
    }
    expect(cycle.at(-1)!.slice(1)).toEqual([2, 0]);
    expect(animations).toBe(0);
  });

  it.each(["connecting", "disconnected"])("while %s is still", async (status) => {
    const { page } = await openMain();
    await page.evaluate((next) => (window as unknown as { __fakeHost: { setStatus(s: string): void } }).__fakeHost.setStatus(next), status);
    await expect.poll(() => page.locator("[data-indicator]").getAttribute("data-indicator")).toBe(status);
    const { frames, animations } = await watchRing(page, 1500);
    expect(frames).toEqual([]);
    expect(animations).toBe(0);
  });
});

describe("the Reload icon", () => {
  // The icon's angles over `ms`, one for each change, with the CSS animations running on the page at the end.
  const watchIcon = (page: Page, ms: number) =>
    page.evaluate(async (span) => {
      const icon = document.querySelector<HTMLElement>("[data-slot=reload-icon]")!;
      const angles: (number | null)[] = [];
      const note = () => {
        const transform = getComputedStyle(icon).transform;
        const matrix = transform === "none" ? null : new DOMMatrixReadOnly(transform);
        const angle = matrix ? (((Math.atan2(matrix.b, matrix.a) * 180) / Math.PI) + 360) % 360 : null;
        if (angles.length === 0 || angles.at(-1) !== angle) angles.push(angle);
      };
      const observer = new MutationObserver(note);
      observer.observe(icon, { attributes: true, attributeFilter: ["style"] });
      note();
      await new Promise((done) => setTimeout(done, span));
      observer.disconnect();
      return { angles, animations: document.getAnimations().length };
    }, ms);
  const hold = (page: Page) =>
    page.evaluate(() => (window as unknown as { __fakeHost: { hold(c: string): void } }).__fakeHost.hold("refresh_composition"));
  const release = (page: Page) =>
    page.evaluate(() =>
      (window as unknown as { __fakeHost: { take(c: string): { reply(v: unknown): void } } }).__fakeHost.take("refresh_composition").reply([]),
    );

  it("spins through overlapping syncs, then eases out to a full turn and rests, drawn without a CSS animation", async () => {
    const { page } = await openMain();
    await hold(page);
    await onHost(page, (host) => host.emit("ovrel:sync-started"));
    // About two thirds of a turn in 1200 ms, in two dozen or so steps; a loaded machine draws fewer.
    const spinning = await watchIcon(page, 1200);
    expect(spinning.angles.length).toBeGreaterThanOrEqual(6);
    expect(spinning.animations).toBe(0);
    await page.getByRole("button", { name: "Reload" }).click();
    await onHost(page, (host) => host.emit("ovrel:sync-finished"));
    // The Reload's own sync still runs: the icon keeps turning.
    const still = await watchIcon(page, 600);
    expect(still.angles.length).toBeGreaterThanOrEqual(3);
    await release(page);
    const finishing = await watchIcon(page, 2600);
    expect(finishing.angles.at(-1)).toBeNull();
    const turned = finishing.angles.filter((angle): angle is number => angle !== null);
    // Forwards to the full turn, easing out: the steps shrink towards its end. How far the turn has to go
    // depends on where the icon stood when the sync ended.
    for (let i = 1; i < turned.length; i++) expect(turned[i]!).toBeGreaterThan(turned[i - 1]!);
    const steps = turned.slice(1).map((angle, i) => angle - turned[i]!);
    if (steps.length >= 3) expect(steps.at(-1)!).toBeLessThan(steps[0]!);
    expect(finishing.animations).toBe(0);
  });
});

describe("cards", () => {
  it("shows a card's states, its menu and its rename editor", async () => {
    const host = connectedHost();
    const glow = structuredClone(controls[1]!);
    glow.targets.push({ kind: "layergroup", resolume_id: 900, effect_instance_id: null, name: "", status: "effect_ambiguous" });
    glow.targets.push({ kind: "clip", resolume_id: 8, effect_instance_id: null, name: "loop", status: "pending_add" });
    const { page } = await openMain({ ...host, controls: [controls[0], glow, controls[2]] });
    await head(page, "Glow").getByText("Glow", { exact: true }).click();
    const rows = card(page, "Glow").getByRole("listitem");
    expect(await rows.allTextContents()).toEqual(["Layer 2", "Intro", "Composition", "Group 900", "loop"]);
    expect(await card(page, "Glow").getAttribute("data-missing")).not.toBeNull();
    expect(await rows.nth(2).getByRole("button").count()).toBe(1);
    expect(await rows.nth(4).getByRole("button", { name: "Remove target" }).isDisabled()).toBe(true);
    expect(await rows.nth(3).getByRole("img", { name: "Duplicate effect detected in Resolume. Remove one instance to continue." }).count()).toBe(1);
    await page.screenshot({ path: screenshotPath("main-card-states") });

    await card(page, "Glow").getByRole("button", { name: "Control menu", exact: true }).click();
    await expect.poll(() => page.getByRole("menuitem", { name: "Reset" }).getAttribute("aria-disabled")).toBe("true");
    expect(await page.getByRole("menuitem", { name: "Delete" }).getAttribute("aria-disabled")).toBe("true");
    expect(await page.getByRole("menu").getByText(uuid(2)).count()).toBe(1);
    await page.screenshot({ path: screenshotPath("main-card-menu") });
    await page.getByRole("menuitem", { name: "Rename" }).click();
    const input = page.getByRole("textbox", { name: "Control name" });
    await expect.poll(() => input.evaluate((element) => element === document.activeElement)).toBe(true);
    await page.keyboard.type("Soft glow");
    await page.screenshot({ path: screenshotPath("main-card-rename") });
    await page.keyboard.press("Enter");
    await expect.poll(() => invoked(page, "rename_target")).toEqual([{ command: "rename_target", args: { controlId: uuid(2), newName: "Soft glow" } }]);
    expect(await page.getByText("Soft glow", { exact: true }).count()).toBe(1);
  });

  it("gives focus back to the menu's button whenever the menu closes, also after a rename", async () => {
    const { page } = await openMain();
    const blur = page.locator(`[data-control-id="${uuid(1)}"]`);
    const button = blur.getByRole("button", { name: "Control menu", exact: true });
    const hasFocus = (locator: ReturnType<Page["locator"]>) => locator.evaluate((element) => element === document.activeElement);
    const rename = async (name: string) => {
      await button.click();
      await page.getByRole("menuitem", { name: "Rename" }).click();
      const input = page.getByRole("textbox", { name: "Control name" });
      await expect.poll(() => hasFocus(input)).toBe(true);
      await page.keyboard.type(name);
      await page.keyboard.press("Enter");
      await expect.poll(() => blur.getByText(name, { exact: true }).count()).toBe(1);
    };
    const elsewhere = await center(page.getByRole("heading", { name: "Ovrel" }));
    const closings = ["Escape", "click elsewhere", "Escape", "click elsewhere"];
    for (const round of ["before", "after a rename", "after another rename"]) {
      if (round !== "before") await rename(round === "after a rename" ? "Soft blur" : "Blur");
      for (const close of closings) {
        await button.click();
        await expect.poll(() => page.getByRole("menu").count()).toBe(1);
        if (close === "Escape") await page.keyboard.press("Escape");
        else await page.mouse.click(elsewhere.x, elsewhere.y);
        await expect.poll(() => page.getByRole("menu").count()).toBe(0);
        await expect.poll(() => hasFocus(button), { message: `${round}, ${close}` }).toBe(true);
      }
    }
  });

  it("toggles on a press that moves 4 px and drags on one that moves 5 px", async () => {
    const { page } = await openMain();
    const start = await center(head(page, "Blur").getByText("Blur"));
    await drag(page, start, { x: start.x + 4, y: start.y });
    await expect.poll(() => isOpen(page, "Blur")).toBe(1);
    expect(await invoked(page, "reorder_control")).toEqual([]);

    await drag(page, start, { x: start.x + 5, y: start.y }, false);
    await expect.poll(() => cursor(page)).toBe("grabbing");
    await page.mouse.up();
    await expect.poll(() => cursor(page)).toBe("");
    expect(await isOpen(page, "Blur")).toBe(1);
    expect(await invoked(page, "reorder_control")).toEqual([]);
  });

  it("restores the cursor and changes nothing when a drag is cancelled with Escape", async () => {
    const { page } = await openMain();
    await page.evaluate(() => (document.body.style.cursor = "progress"));
    const from = await center(browserRow(page, "loop"));
    const to = await center(head(page, "Blur"));
    await drag(page, from, to, false);
    await expect.poll(() => cursor(page)).toBe("grabbing");
    await page.keyboard.press("Escape");
    await expect.poll(() => cursor(page)).toBe("progress");
    await page.mouse.up();
    expect(await page.locator("[data-slot=item]").filter({ hasText: "loop" }).count()).toBe(0);
    expect(await invoked(page, "add_target_to_control")).toEqual([]);
  });

  it("moves a card dropped on another to that card's place", async () => {
    const { page } = await openMain();
    const from = await center(head(page, "Blur").getByText("Blur"));
    const to = await center(head(page, "Edge"));
    await drag(page, from, { x: from.x, y: to.y + 6 }, false);
    expect(await page.locator("[data-slot=control-card-header]").last().textContent()).toBe("Blur");
    await page.screenshot({ path: screenshotPath("main-card-drag") });
    await page.mouse.up();
    await expect.poll(() => invoked(page, "reorder_control")).toEqual([{ command: "reorder_control", args: { controlId: uuid(1), newIndex: 2 } }]);
    await expect.poll(() => page.locator("[data-slot=control-card-header]").allTextContents()).toEqual(["Glow", "Edge", "Blur"]);
  });
});

describe("dropping composition rows on cards", () => {
  async function openCard(page: Page, name: string) {
    await head(page, name).getByText(name, { exact: true }).click();
    await expect.poll(() => isOpen(page, name)).toBe(1);
    return card(page, name).locator("[data-slot=frame-panel]");
  }

  it("stages the row as pending, highlights the open body, and shows the host's answer", async () => {
    const { page } = await openMain();
    await page.evaluate(() => (window as unknown as { __fakeHost: { hold(c: string): void } }).__fakeHost.hold("add_target_to_control"));
    const body = await openCard(page, "Edge");
    const from = await center(browserRow(page, "loop"));
    const to = await center(body);
    await drag(page, from, to, false);
    await expect.poll(() => body.getAttribute("data-drop-highlight")).not.toBeNull();
    expect(await cursor(page)).toBe("grabbing");
    await page.screenshot({ path: screenshotPath("main-row-drag") });
    await page.mouse.up();
    expect(await cursor(page)).toBe("");
    await expect.poll(() => body.getByRole("listitem").getAttribute("data-status")).toBe("pending_add");
    await page.screenshot({ path: screenshotPath("main-row-pending") });

    // A second drop of the same row before the answer adds nothing.
    await drag(page, await center(browserRow(page, "loop")), await center(body));
    await page.waitForTimeout(100);
    expect(await invoked(page, "add_target_to_control")).toEqual([
      { command: "add_target_to_control", args: { controlId: uuid(3), target: { kind: "clip", resolume_id: 8 } } },
    ]);
    await page.evaluate(() => {
      const host = (window as unknown as { __fakeHost: { take(c: string): { reply(v: unknown): void }; controls: unknown[] } }).__fakeHost;
      const call = host.take("add_target_to_control") as unknown as { args: { controlId: string }; reply(v: unknown): void };
      call.reply({
        id: call.args.controlId,
        name: "Edge",
        effect_uri: "effect:///video/Edge",
        order: 2,
        hidden_parameters: [],
        targets: [{ kind: "clip", resolume_id: 8, effect_instance_id: 80, name: "loop", status: "linked" }],
      });
    });
    await expect.poll(() => body.getByRole("listitem").getAttribute("data-status")).toBe("linked");
  });

  it("takes no drop and shows no highlight on a closed card", async () => {
    const { page } = await openMain();
    const to = await center(head(page, "Edge"));
    await drag(page, await center(browserRow(page, "loop")), to, false);
    expect(await card(page, "Edge").locator("[data-drop-highlight]").count()).toBe(0);
    await page.mouse.up();
    await page.waitForTimeout(100);
    expect(await invoked(page, "add_target_to_control")).toEqual([]);
  });

  it("warns of a duplicate, without highlight or staging", async () => {
    const { page, console: lines } = await openMain();
    const body = await openCard(page, "Blur");
    await drag(page, await center(browserRow(page, "Layer 1")), await center(body), false);
    await page.waitForTimeout(100);
    expect(await body.getAttribute("data-drop-highlight")).toBeNull();
    await page.mouse.up();
    await expect.poll(() => lines.filter((l) => l.startsWith("warning:"))).toEqual([`warning: Target layer:5 already exists on control ${uuid(1)}`]);
    expect(await body.getByRole("listitem").count()).toBe(1);
    expect(await invoked(page, "add_target_to_control")).toEqual([]);
  });

  it("falls back to the body the dragged row overlaps when the pointer is over none", async () => {
    const { page } = await openMain();
    const body = await openCard(page, "Edge");
    const row = await center(browserRow(page, "loop"));
    const target = (await body.boundingBox())!;
    const list = (await page.getByLabel("Controls").boundingBox())!;
    // Grabbed near its right end, the row hangs left of the pointer, which stops beside the body, over none.
    const grab = { x: row.box.x + row.box.width - 20, y: row.y };
    const stop = { x: list.x + list.width - 2, y: target.y + target.height / 2 };
    expect(stop.x).toBeGreaterThan(target.x + target.width);
    await drag(page, grab, stop);
    await expect.poll(() => invoked(page, "add_target_to_control")).toHaveLength(1);
  });

  it("takes a refused drop's staged row away, writing the refusal to the console only", async () => {
    const { page, console: lines } = await openMain();
    await onHost(page, (host) => host.hold("add_target_to_control"));
    const body = await openCard(page, "Edge");
    await drag(page, await center(browserRow(page, "loop")), await center(body));
    await expect.poll(() => body.getByRole("listitem").allTextContents()).toEqual(["loop"]);
    await onHost(page, (host) => host.take("add_target_to_control")!.fail("Resolume API error (404): no such clip"));
    await expect.poll(() => body.getByText("Drop targets here").count()).toBe(1);
    expect(lines).toContain("error: Failed to add target to control: Resolume API error (404): no such clip");
    await page.waitForTimeout(300);
    expect(await page.locator("[data-sonner-toast]").count()).toBe(0);
    await page.screenshot({ path: screenshotPath("main-drop-refused") });
  });
});

describe("keyboard", () => {
  it("moves nothing in the composition browser with arrows, Home and End", async () => {
    const { page } = await openMain();
    const list = page.getByLabel("Composition");
    const selected = () => list.locator("[data-selected=true]").getAttribute("data-value");
    const before = await selected();
    await list.getByRole("combobox").focus();
    for (const key of ["ArrowDown", "ArrowDown", "End", "ArrowUp", "Home"]) await page.keyboard.press(key);
    expect(await selected()).toBe(before);
    await browserRow(page, "Intro").hover();
    expect(await selected()).toBe(before);
  });

  it("selects the first effect, moves with arrows, and creates nothing on Enter", async () => {
    const { page } = await openMain();
    const panel = page.getByLabel("Effects");
    const selected = () => panel.locator("[data-selected=true]").textContent();
    expect(await selected()).toBe("Blur");
    await panel.getByRole("combobox").focus();
    await page.keyboard.press("ArrowDown");
    expect(await selected()).toBe("Glow");
    await page.keyboard.press("Enter");
    await page.keyboard.type("kal");
    await expect.poll(selected).toBe("Kaleidoscope");
    await page.keyboard.type("zzz");
    await expect.poll(() => panel.getByText("All Effects").isVisible()).toBe(false);
    expect(await invoked(page, "create_control")).toEqual([]);
    await panel.getByRole("combobox").fill("");
    await panel.getByRole("option", { name: "Hue Rotate" }).dblclick();
    await expect.poll(() => page.locator("[data-slot=control-card-header]").last().textContent()).toBe("Hue Rotate");
  });
});

describe("the composition browser", () => {
  it("shows clip thumbnails under the thumbnail scheme, and No matches for a search that finds nothing", async () => {
    const { page } = await openMain();
    const image = browserRow(page, "Intro").locator("img");
    expect(await image.getAttribute("src")).toBe("ovrel-thumb://localhost/clip/7/17%2005");
    expect(await browserRow(page, "loop").locator("img").count()).toBe(0);
    await page.getByLabel("Composition").getByRole("combobox").fill("LOOP");
    await expect.poll(() => page.getByLabel("Composition").locator("[data-slot=command-item]").allTextContents()).toEqual(["loop"]);
    expect(await page.getByLabel("Composition").getByText("Clips").count()).toBe(1);
    expect(await page.getByLabel("Composition").getByText("Layers").count()).toBe(0);
    await page.getByLabel("Composition").getByRole("combobox").fill("nothing");
    await expect.poll(() => page.getByText("No matches").count()).toBe(1);
  });

  it("is blank without a connection", async () => {
    const { page } = await openPage(browser, `${origin}/index.html`, { controls }, { width: 1100, height: 720 });
    await expect.poll(() => page.locator("[data-slot=control-card-header]").count()).toBe(3);
    expect(await page.getByText("No matches").count()).toBe(0);
    expect(await page.getByText("All Effects").count()).toBe(0);
  });
});

describe("hostile names", () => {
  it("shows every hostile name as text in rows, cards, the overlay and list values", async () => {
    const names = hostileNames.map(({ name }) => name);
    const tree = {
      name: "Composition",
      layer_groups: [],
      layers: [{ id: 5, name: "Layer", clips: names.map((name, i) => ({ id: 100 + i, name, index: i + 1, connected: "Connected", thumbnail_path: null, thumbnail_last_update: null })) }],
    };
    const hostileControls = names.map((name, i) => ({
      id: uuid(50 + i),
      name,
      effect_uri: "effect:///video/X",
      order: i,
      hidden_parameters: [],
      targets: [{ kind: "clip", resolume_id: 100 + i, effect_instance_id: 1, name, status: "linked" }],
    }));
    const effects = names.map((name, i) => ({ uri: `effect:///video/${i}`, name }));
    const { page, violations } = await openMain({ status: "connected", tree, controls: hostileControls, effects }, { width: 1100, height: 900 });
    expect(await page.locator("[data-slot=control-card-header]").allTextContents()).toEqual(names);
    expect(await page.getByLabel("Effects").getByRole("option").allTextContents()).toEqual(names);
    const clipRows = page.getByLabel("Composition").locator("[data-slot=command-item]");
    expect((await clipRows.allTextContents()).slice(1)).toEqual(names);
    expect(await clipRows.nth(1).getAttribute("data-value")).toBe(`clip:100:${names[0]}`);

    const row = await center(clipRows.nth(4));
    await drag(page, row, { x: row.x - 400, y: row.y }, false);
    const overlay = page.locator("[data-slot=item]").filter({ hasText: names[3]! }).last();
    expect(await overlay.textContent()).toBe(names[3]);
    await page.mouse.up();
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit ?? null)).toBe(null);
    expect(await page.locator("img[src='x']").count()).toBe(0);
    await page.screenshot({ path: screenshotPath("main-hostile-names") });
    expect(await violations()).toEqual([]);
  });
});
