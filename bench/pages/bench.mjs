// Speed of the main page in Debian's Chromium against the production build and the scripted fake host.
// Run from the repository: (cd ui && npm run build) && node bench/pages/bench.mjs [--cores=2] [--only=controls]
// [--dist=another/build] (a second build, to compare two versions back to back).
// A host answer or event is timed from its delivery to the end of its task and the work React queued behind it
// in microtasks: the moment its update is committed. A key or a pointer move is timed from the input to the
// page's last DOM change for it, which also counts deferred renders; it is also timed from the event's dispatch in
// the page, which is the page's own share: Chromium hands pointer moves to the page with its next frame, every
// 16.7 ms while anything animates (the connection dot does), so up to a frame of a move's time from the input is
// spent before the page sees it. The machine's load shows in the spread: the minimum is the cost on an idle core.
import { readFileSync, existsSync, writeFileSync, chmodSync, mkdtempSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";

const uiRoot = resolve(import.meta.dirname, "../../ui");
const require = createRequire(join(uiRoot, "package.json"));
const { chromium } = require("playwright-core");
const distDir = resolve(/--dist=(\S+)/.exec(process.argv.join(" "))?.[1] ?? join(uiRoot, "dist"));
const fakeHost = readFileSync(join(uiRoot, "tests/fake-host.js"), "utf8");
const cores = Number(/--cores=(\d+)/.exec(process.argv.join(" "))?.[1] ?? 0);
const rounds = Number(/--rounds=(\d+)/.exec(process.argv.join(" "))?.[1] ?? 20);
const only = /--only=(\w+)/.exec(process.argv.join(" "))?.[1];
const want = (part) => !only || only === part;

if (!existsSync(join(distDir, "index.html"))) throw new Error("ui/dist is missing: run `npm run build` in ui first");

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".svg": "image/svg+xml" };
const server = createServer((request, response) => {
  const path = new URL(request.url ?? "/", "http://localhost").pathname;
  const file = join(distDir, path);
  if (!file.startsWith(distDir) || !existsSync(file) || path.endsWith("/")) return void response.writeHead(404).end();
  response.writeHead(200, { "Content-Type": types[extname(path)] ?? "application/octet-stream" }).end(readFileSync(file));
});
await new Promise((done) => server.listen(0, "127.0.0.1", done));
const origin = `http://127.0.0.1:${server.address().port}`;

// On fewer cores the browser is pinned to the first ones with taskset.
let executablePath = "/usr/bin/chromium";
if (cores > 0) {
  const wrapper = join(mkdtempSync(join(tmpdir(), "ovrel-bench-")), "chromium");
  writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c 0-${cores - 1} /usr/bin/chromium "$@"\n`);
  chmodSync(wrapper, 0o755);
  executablePath = wrapper;
}
const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox", "--disable-gpu"] });

// ---- data -------------------------------------------------------------------------------------------
const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
function bigTree(suffix = "") {
  return {
    name: "Composition",
    layer_groups: Array.from({ length: 7 }, (_, g) => ({ id: 9000 + g, name: `Group ${g + 1}${suffix}`, layers: [] })),
    layers: Array.from({ length: 60 }, (_, l) => ({
      id: 1000 + l,
      name: `Layer ${l + 1}${suffix}`,
      clips: Array.from({ length: 40 }, (_, c) => ({
        id: 100000 + l * 100 + c,
        name: `Clip ${l + 1}.${c + 1}${suffix}`,
        index: c + 1,
        connected: "Connected",
        thumbnail_path: c % 3 === 0 ? null : `/thumb/${l}/${c}.png`,
        thumbnail_last_update: c % 3 === 0 ? null : `${l}${c}${suffix}`,
      })),
    })),
  };
}
const kinds = ["layergroup", "layer", "clip"];
function bigControls(renamed = -1) {
  return Array.from({ length: 500 }, (_, c) => ({
    id: uuid(c + 1),
    name: c === renamed ? `Effect ${c} renamed` : `Effect ${c}`,
    effect_uri: "effect:///video/Blur",
    order: c,
    hidden_parameters: [],
    targets: Array.from({ length: 10 }, (_, t) => ({
      kind: kinds[t % 3],
      resolume_id: 100000 + c * 100 + t,
      effect_instance_id: 200000 + c * 100 + t,
      name: `Target ${t}`,
      status: "linked",
    })),
  }));
}
const manyEffects = Array.from({ length: 400 }, (_, i) => ({ uri: `effect:///video/Effect${i}`, name: `${["Blur", "Glow", "Hue", "Edge", "Kaleido"][i % 5]} ${Math.floor(i / 5)} Pro` }));

// ---- in-page probes ---------------------------------------------------------------------------------
const probes = `
window.__commits = { last: 0 };
new MutationObserver(() => { window.__commits.last = performance.now(); })
  .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
window.__dispatched = 0;
// A drag's move changes its drop target when a body's highlight or another card's place changes.
window.__targetChanged = false;
new MutationObserver((records) => {
  for (const r of records) {
    if (r.attributeName === "data-drop-highlight" || (r.attributeName === "style" && r.target.matches?.("[data-slot=control-card-wrapper]"))) {
      window.__targetChanged = true;
    }
  }
}).observe(document, { subtree: true, attributes: true, attributeFilter: ["data-drop-highlight", "style"] });
for (const type of ["keydown", "pointermove"]) {
  addEventListener(type, () => { if (window.__dispatched === 0) window.__dispatched = performance.now(); }, true);
}
window.__longTasks = [];
new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__longTasks.push(e.duration); })
  .observe({ type: "longtask", buffered: false });
`;

async function open(host, viewport = { width: 1400, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.addInitScript(`${fakeHost}\n${probes}\ninstallFakeHost(window, ${JSON.stringify(host)});`);
  await page.goto(`${origin}/index.html`);
  return { page, errors };
}

const quiet = (page, ms = 250) => page.waitForTimeout(ms);

// Hands the page one host message, as the host does, and times it until its update is committed.
async function deliver(page, message) {
  await quiet(page, 150);
  return page.evaluate(async (text) => {
    const start = performance.now();
    window.__ovrelReceive(text);
    await new Promise((done) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = done;
      channel.port2.postMessage(0);
    });
    return performance.now() - start;
  }, JSON.stringify(message));
}
const event = (name, payload) => ({ kind: "event", event: name, payload });

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `min ${sorted[0].toFixed(1)} ms, median ${at(0.5).toFixed(1)} ms, p90 ${at(0.9).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms (n=${sorted.length})`;
}

const report = [];
const line = (text) => {
  report.push(text);
  console.log(text);
};

// An input's times: from the input, and from its event's dispatch in the page, to the last DOM change it caused.
const startInput = (page) =>
  page.evaluate(() => ((window.__commits.last = 0), (window.__dispatched = 0), (window.__targetChanged = false), performance.now()));
const inputTimes = (page, started) =>
  page.evaluate((start) => {
    const { last } = window.__commits;
    return last === 0 ? [0, 0] : [last - start, last - (window.__dispatched || start)];
  }, started);

// Keys typed into an input, each timed from its dispatch to the last commit it caused.
async function keystrokes(page, input, text) {
  await input.click();
  const times = { input: [], page: [] };
  for (const character of text) {
    await quiet(page, 120);
    const started = await startInput(page);
    await page.keyboard.type(character);
    await quiet(page, 250);
    const [fromInput, fromDispatch] = await inputTimes(page, started);
    times.input.push(fromInput);
    times.page.push(fromDispatch);
  }
  return times;
}

// Pointer moves of a running drag, each timed from the move to the page's last change for it. The steps are a
// few pixels, as a hand moves, so some moves cross into another zone and most do not; the moves that do are also
// kept apart. A drag that is cancelled ends with Escape and drops nothing.
async function dragMoves(page, from, to, steps, times = { input: [], page: [], changing: { input: [], page: [] } }, cancel = false) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(from.x + 10, from.y + 10, { steps: 3 });
  await quiet(page, 200);
  for (let i = 1; i <= steps; i++) {
    const x = from.x + ((to.x - from.x) * i) / steps;
    const y = from.y + ((to.y - from.y) * i) / steps;
    const started = await startInput(page);
    await page.mouse.move(x, y);
    await quiet(page, 60);
    const [fromInput, fromDispatch] = await inputTimes(page, started);
    times.input.push(fromInput);
    times.page.push(fromDispatch);
    if (await page.evaluate(() => window.__targetChanged)) {
      times.changing.input.push(fromInput);
      times.changing.page.push(fromDispatch);
    }
  }
  if (cancel) await page.keyboard.press("Escape");
  await page.mouse.up();
  await quiet(page, 300);
  return times;
}

function dragLines(what, times) {
  line(`${what}: ${summary(times.input)}; from its dispatch ${summary(times.page)}`);
  line(
    times.changing.input.length === 0
      ? `${what}, changing the drop target: none seen`
      : `${what}, changing the drop target: ${summary(times.changing.input)}; from its dispatch ${summary(times.changing.page)}`,
  );
}

line(`Chromium ${browser.version()}${cores ? `, pinned to ${cores} cores` : ""}, production build of ${distDir}`);

// ---- composition browser ----------------------------------------------------------------------------
if (want("browser")) {
  const { page, errors } = await open({ status: "connected", tree: bigTree(), controls: [] , effects: [] });
  const list = page.getByLabel("Composition").locator("[cmdk-list]");
  await page.waitForFunction(() => document.querySelectorAll("[aria-label=Composition] [data-slot=command-item]").length > 0);
  const rowCount = 7 + 60 + 2400 + 3;

  const replacements = [];
  for (let i = 0; i < rounds; i++) {
    await page.evaluate(() => window.__fakeHost.hold("get_composition_tree"));
    await page.evaluate(() => window.__fakeHost.emit("ovrel:controls-synced", []));
    await quiet(page, 100);
    const call = await page.evaluate(() => {
      const held = window.__fakeHost.take("get_composition_tree");
      delete window.__fakeHost.responders.get_composition_tree;
      return { callId: held.message.callId, pageLoadId: held.message.pageLoadId };
    });
    replacements.push(await deliver(page, { kind: "reply", ...call, ok: true, value: bigTree(` r${i}`) }));
  }
  line(`browser, ${rowCount} rows: tree replacement ${summary(replacements)}`);

  const search = page.getByLabel("Composition").getByRole("combobox");
  const typed = await keystrokes(page, search, "clip 12.3");
  line(`browser, ${rowCount} rows: search keystroke ${summary(typed.input)}; from its dispatch ${summary(typed.page)}`);
  await search.fill("");
  await quiet(page, 300);

  // The View menu's toggle as the host sends it, hidden and shown again; then with a search typed, which hiding forgets.
  for (const typedFirst of ["", "clip 12.3"]) {
    const toggles = { hide: [], show: [] };
    for (let i = 0; i < rounds; i++) {
      if (typedFirst) await search.fill(typedFirst);
      toggles.hide.push(await deliver(page, event("ovrel:toggle-target-list", false)));
      toggles.show.push(await deliver(page, event("ovrel:toggle-target-list", true)));
    }
    line(
      `browser, ${rowCount} rows: View toggle${typedFirst ? " with a search typed" : ""}, hiding ${summary(toggles.hide)}; showing ${summary(toggles.show)}`,
    );
  }
  await search.fill("");
  await quiet(page, 300);

  const scroll = await page.evaluate(async () => {
    const viewport = document.querySelector("[aria-label=Composition] [cmdk-list]");
    window.__longTasks.length = 0;
    let maxDrawn = 0;
    let maxOver = 0;
    let visible = 0;
    while (viewport.scrollTop + viewport.clientHeight < viewport.scrollHeight - 1) {
      viewport.scrollTop += 120;
      await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
      const box = viewport.getBoundingClientRect();
      const rows = [...viewport.querySelectorAll("[data-index]")];
      const seen = rows.filter((row) => {
        const r = row.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      }).length;
      maxDrawn = Math.max(maxDrawn, rows.length);
      visible = Math.max(visible, seen);
      maxOver = Math.max(maxOver, rows.length - seen);
    }
    await new Promise((done) => setTimeout(done, 200));
    return { longTasks: [...window.__longTasks], maxDrawn, maxOver, visible, height: viewport.scrollHeight };
  });
  line(
    `browser scroll top to bottom (${scroll.height} px): tasks over 50 ms: ${scroll.longTasks.length}${scroll.longTasks.length ? ` (longest ${Math.max(...scroll.longTasks).toFixed(0)} ms)` : ""}; rows drawn at most ${scroll.maxDrawn}, visible at most ${scroll.visible}, drawn beyond the visible at most ${scroll.maxOver}`,
  );
  if (errors.length) line(`page errors: ${errors.join("; ")}`);
  await page.context().close();
}

// ---- control list -----------------------------------------------------------------------------------
if (want("controls")) {
  const controls = bigControls();
  const { page, errors } = await open({ status: "disconnected", controls: [], tree: null, effects: [] });
  await page.waitForFunction(() => document.body.textContent.includes("Double-click an effect to add"));
  const firstRender = [];
  for (let i = 0; i < Math.min(rounds, 5); i++) {
    await page.evaluate(() => window.__fakeHost.emit("ovrel:controls-synced", []));
    await quiet(page, 200);
    firstRender.push(await deliver(page, event("ovrel:controls-synced", controls)));
  }
  line(`control list, 500 Controls x 10 targets: first render ${summary(firstRender)}`);

  for (let c = 0; c < 20; c++) {
    await page.locator(`[data-control-id="${uuid(c * 25 + 1)}"] [data-slot=collapsible-trigger]`).click({ position: { x: 40, y: 10 } });
  }
  await page.waitForFunction(() => document.querySelectorAll("[data-slot=collapsible-content]").length === 20);

  const synced = [];
  for (let i = 0; i < rounds; i++) {
    const changed = bigControls(i % 2 === 0 ? 250 : -1);
    synced.push(await deliver(page, event("ovrel:controls-synced", changed)));
  }
  line(`control list, 20 open: controls-synced changing one Control ${summary(synced)}`);

  await deliver(page, event("ovrel:controls-synced", bigControls()));
  await quiet(page, 300);
  const untouched = await page.evaluate(async (list) => {
    const cards = [...document.querySelectorAll("[data-slot=control-card-wrapper]")];
    const touched = new Set();
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        const card = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest("[data-slot=control-card-wrapper]");
        if (card) touched.add(card);
      }
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    list[100].name = "Only this one";
    window.__fakeHost.emit("ovrel:controls-synced", list);
    await new Promise((done) => setTimeout(done, 300));
    observer.disconnect();
    return { cards: cards.length, touched: touched.size };
  }, bigControls());
  line(`control list: cards whose DOM changed after a sync that changed one Control: ${untouched.touched} of ${untouched.cards}`);

  await page.evaluate(() => (document.querySelector("[aria-label=Controls] [data-slot=scroll-area-viewport]").scrollTop = 0));
  await quiet(page, 200);
  const firstHead = await page.locator(`[data-control-id="${uuid(1)}"] [data-slot=collapsible-trigger]`).boundingBox();
  const cardList = await page.getByLabel("Controls").boundingBox();
  // The first card is open and tall: the drag goes down the whole list to pass the closed cards below it.
  let cardMoves;
  for (let i = 0; i < 3; i++) {
    const from = { x: firstHead.x + 60, y: firstHead.y + 10 };
    cardMoves = await dragMoves(page, from, { x: from.x, y: cardList.y + cardList.height - 20 }, rounds * 3, cardMoves, true);
  }
  dragLines("control list: pointer move of a card drag", cardMoves);
  if (errors.length) line(`page errors: ${errors.join("; ")}`);
  await page.context().close();
}

if (want("controls")) {
  const { page, errors } = await open({ status: "connected", controls: bigControls(), tree: bigTree(), effects: [] });
  await page.waitForFunction(() => document.querySelectorAll("[data-slot=control-card-wrapper]").length === 500);
  await page.waitForFunction(() => document.querySelectorAll("[aria-label=Composition] [data-slot=command-item]").length > 0);
  for (let c = 0; c < 20; c++) {
    await page.locator(`[data-control-id="${uuid(c + 1)}"] [data-slot=collapsible-trigger]`).click({ position: { x: 40, y: 10 } });
  }
  const row = await page.getByLabel("Composition").locator("[data-slot=command-item]").nth(3).boundingBox();
  const list = await page.getByLabel("Controls").boundingBox();
  // Down the whole list, so the row crosses several bodies and the heads between them.
  let rowMoves;
  for (let i = 0; i < 3; i++) {
    rowMoves = await dragMoves(
      page,
      { x: row.x + 40, y: row.y + 10 },
      { x: list.x + list.width / 2, y: list.y + list.height - 40 },
      rounds * 3,
      rowMoves,
      true,
    );
  }
  dragLines("control list, 20 open: pointer move of a row drag over the cards", rowMoves);
  if (errors.length) line(`page errors: ${errors.join("; ")}`);
  await page.context().close();
}

// ---- effects panel ----------------------------------------------------------------------------------
if (want("effects")) {
  const { page, errors } = await open({ status: "connected", controls: [], tree: null, effects: manyEffects });
  await page.waitForFunction(() => document.querySelectorAll("[aria-label=Effects] [data-slot=command-item]").length === 400);
  const typed = await keystrokes(page, page.getByLabel("Effects").getByRole("combobox"), "glow 1 pro");
  line(`effects panel, 400 effects: search keystroke ${summary(typed.input)}; from its dispatch ${summary(typed.page)}`);
  if (errors.length) line(`page errors: ${errors.join("; ")}`);
  await page.context().close();
}

await browser.close();
server.close();
