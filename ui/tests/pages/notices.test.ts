import type { Server } from "node:http";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import hostileNames from "../hostile-names.json";
import { launchChromium, noticesSettled, onHost, openPage, screenshotPath, startServer } from "./harness";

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

const LOST = "Disconnected from Resolume. Check that the WebServer is running.";

describe("notices in Chromium", () => {
  it("tells of a lost connection on the main page until it is back", async () => {
    const { page, violations } = await openPage(browser, `${origin}/index.html`, { status: "connected" }, { width: 964, height: 800 });
    await expect.poll(() => onHost(page, (host) => host.title)).toBe("Ovrel - Default");
    expect(await page.getByText(process.env.OVREL_VERSION?.trim() || "1.1.1", { exact: true }).count()).toBe(1);
    await expect.poll(() => onHost(page, (host) => host.counts["ovrel:connection-changed"] ?? 0)).toBe(1);

    await onHost(page, (host) => host.setStatus("disconnected"));
    const notice = page.locator("[data-sonner-toast]");
    await expect.poll(() => notice.getByText("Connection lost").count()).toBe(1);
    expect(await notice.getByText(LOST).count()).toBe(1);
    expect(await notice.getByRole("button", { name: "Dismiss" }).count()).toBe(1);
    expect(await notice.locator("[data-icon]").count()).toBe(0);
    await noticesSettled(page);
    await page.screenshot({ path: screenshotPath("notice-connection-lost") });

    await onHost(page, (host) => host.setStatus("connected"));
    await expect.poll(() => page.locator("[data-sonner-toast]").count()).toBe(0);
    expect(await violations()).toEqual([]);
  });

  it("shows a stored unsupported version at once, with the host's text as text", async () => {
    const hostile = '7.21.1 <img src=x onerror="window.__hit=1"> "]\\';
    const { page, violations } = await openPage(browser, `${origin}/settings.html`, {
      windowLabel: "settings",
      lastUnsupported: { current: hostile, minimum: "7.22.0" },
    });
    const text = `Resolume ${hostile} is not supported. Ovrel requires Resolume 7.22.0 or later.`;
    await expect.poll(() => page.getByText(text, { exact: true }).count()).toBe(1);
    expect(await page.getByText("Unsupported Resolume version").count()).toBe(1);
    expect(await page.locator("[data-sonner-toast] img").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit ?? null)).toBe(null);

    const description = page.locator("[data-sonner-toast] [data-description]");
    for (const { name } of hostileNames) {
      await page.evaluate((current) => {
        const host = (window as unknown as { __fakeHost: { emit(e: string, p: unknown): boolean } }).__fakeHost;
        host.emit("ovrel:unsupported-version", { current, minimum: "7.22.0" });
      }, name);
      await expect
        .poll(() => description.last().textContent())
        .toBe(`Resolume ${name} is not supported. Ovrel requires Resolume 7.22.0 or later.`);
    }
    await onHost(page, (host) => host.emit("ovrel:unsupported-version", { current: "7.20.0", minimum: "7.22.0" }));
    await expect.poll(() => page.getByText("Resolume 7.20.0 is not supported. Ovrel requires Resolume 7.22.0 or later.").count()).toBe(1);
    await expect.poll(() => page.locator("[data-sonner-toast]").count()).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit ?? null)).toBe(null);
    await noticesSettled(page);
    await page.screenshot({ path: screenshotPath("notice-unsupported-version") });
    expect(await violations()).toEqual([]);
  });
});
