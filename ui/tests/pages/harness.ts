// Serves the built pages the way the host does and opens them in Debian's Chromium with the fake host.
import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { mkdirSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import type { FakeHostOptions } from "../fakeHost";

export const POLICY =
  "default-src 'self'; img-src 'self' asset: https://asset.localhost ovrel-thumb: http://ovrel-thumb.localhost https://ovrel-thumb.localhost; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src ipc: http://ipc.localhost";

const uiRoot = resolve(import.meta.dirname, "../..");
export const distDir = join(uiRoot, "dist");
export const artifactsDir = join(uiRoot, "test-artifacts");
export const CHROMIUM = "/usr/bin/chromium";

const contentTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

function scriptFiles(): string[] {
  return readdirSync(join(distDir, "assets"))
    .filter((name) => name.endsWith(".js"))
    .sort()
    .map((name) => `/assets/${name}`);
}

export function scriptHash(path: string): string {
  const digest = createHash("sha256").update(readFileSync(join(distDir, path))).digest("base64");
  return `'sha256-${digest}'`;
}

export function pagePolicy(): string {
  return `${POLICY}; script-src 'self' ${scriptFiles().map(scriptHash).join(" ")}`;
}

export async function startServer(): Promise<{ server: Server; origin: string }> {
  if (!existsSync(join(distDir, "index.html"))) throw new Error("ui/dist is missing: run `npm run build` first");
  const policy = pagePolicy();
  const server = createServer((request, response) => {
    const path = new URL(request.url ?? "/", "http://localhost").pathname;
    const file = join(distDir, path);
    if (!file.startsWith(distDir) || !existsSync(file) || path.endsWith("/")) {
      response.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = { "Content-Type": contentTypes[extname(path)] ?? "application/octet-stream" };
    if (path.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    response.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
}

const fakeHostScript = readFileSync(join(uiRoot, "tests/fake-host.js"), "utf8");

export interface OpenedPage {
  page: Page;
  console: string[];
  violations: () => Promise<string[]>;
}

// Opens a page with the fake host in place before any page script runs.
export async function openPage(
  browser: Browser,
  url: string,
  host: FakeHostOptions = {},
  viewport = { width: 720, height: 640 },
): Promise<OpenedPage> {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const lines: string[] = [];
  page.on("console", (message) => lines.push(`${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => lines.push(`pageerror: ${error.message}`));
  await page.addInitScript(
    `${fakeHostScript}
window.__violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
installFakeHost(window, ${JSON.stringify(host)});`,
  );
  await page.goto(url);
  return {
    page,
    console: lines,
    violations: () => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations),
  };
}

export function screenshotPath(name: string): string {
  mkdirSync(artifactsDir, { recursive: true });
  return join(artifactsDir, `${name}.png`);
}

// Evaluates against the fake host inside the page.
export function onHost<T>(page: Page, run: (host: HostInPage) => T): Promise<T> {
  return page.evaluate(`(${run.toString()})(window.__fakeHost)`) as Promise<T>;
}

export interface HostInPage {
  config: Record<string, unknown>;
  status: string;
  title: string;
  counts: Record<string, number>;
  invoked(command?: string): { command: string; args: Record<string, unknown> }[];
  on(command: string, responder: (args: Record<string, unknown>) => unknown): void;
  hold(command: string): void;
  take(command: string): { reply(value: unknown): void; fail(error: unknown): void } | undefined;
  emit(event: string, payload?: unknown): boolean;
  setStatus(status: string): void;
}

// Waits until every notice has finished sliding in, so a screenshot shows it whole.
export async function noticesSettled(page: Page): Promise<void> {
  await page.waitForFunction(() => {
    const notices = [...document.querySelectorAll("[data-sonner-toast]")];
    return notices.length > 0 && notices.every((n) => n.getAttribute("data-mounted") === "true" && n.getAnimations().length === 0);
  });
}
