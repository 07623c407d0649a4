import type { Server } from "node:http";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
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

async function openSettings(options: Parameters<typeof openPage>[2] = {}) {
  const opened = await openPage(browser, `${origin}/settings.html`, { windowLabel: "settings", ...options });
  await expect.poll(() => opened.page.locator("#server-port").inputValue()).not.toBe("");
  return opened;
}

const savedUrls = (page: Page) =>
  onHost(page, (host) => host.invoked("save_config").map((c) => (c.args.config as { resolume_url: string }).resolume_url));
const connectUrls = (page: Page) => onHost(page, (host) => host.invoked("connect").map((c) => c.args.url));

describe("the settings page in Chromium", () => {
  it("opens on Webserver with the saved address", async () => {
    const { page, violations } = await openSettings();
    expect(await page.title()).toBe("Settings");
    expect(await page.getByRole("tab", { name: "Webserver" }).getAttribute("aria-selected")).toBe("true");
    expect(await page.locator("#server-port").inputValue()).toBe("8080");
    expect(await page.locator("#server-address").inputValue()).toBe("127.0.0.1");
    expect(await page.locator("#connection-status").inputValue()).toBe("Disconnected");
    expect(await violations()).toEqual([]);
  });

  it("saves a field left by clicking the other tab, and shows it when coming back", async () => {
    const { page } = await openSettings();
    await page.locator("#server-port").fill("9000");
    await page.getByRole("tab", { name: "Feedback" }).click();
    await expect.poll(() => savedUrls(page)).toEqual(["ws://127.0.0.1:9000/api/v1"]);
    await expect.poll(() => page.locator("#server-port").count()).toBe(0);
    await page.getByRole("tab", { name: "Webserver" }).click();
    await expect.poll(() => page.locator("#server-port").inputValue()).toBe("9000");
  });

  it("moves focus with Tab and shows no focus ring", async () => {
    const { page } = await openSettings();
    const look = () =>
      page.evaluate(() => {
        const style = getComputedStyle(document.getElementById("server-port")!);
        return { outline: style.outlineStyle, shadow: style.boxShadow, border: style.borderTopColor };
      });
    const resting = await look();
    await page.locator("#server-port").focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("server-port");
    expect(await page.evaluate(() => document.activeElement!.matches(":focus-visible"))).toBe(true);
    // The border fades out through the kit's colour transition.
    await expect.poll(async () => (await look()).border).toBe("rgba(0, 0, 0, 0)");
    const focused = await look();
    expect(focused.outline).toBe("none");
    const transparent = (shadow: string) =>
      shadow === "none" || shadow.split(/,(?![^(]*\))/).every((part) => part.trim().startsWith("rgba(0, 0, 0, 0)"));
    expect(resting.shadow).toBe("none");
    expect(transparent(focused.shadow)).toBe(true);
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("server-address");
  });

  it("connects with the saved port when Enter is pressed before leaving the field", async () => {
    const { page } = await openSettings();
    await page.locator("#server-port").fill("9000");
    await page.locator("#server-port").press("Enter");
    await expect.poll(() => connectUrls(page)).toEqual(["ws://127.0.0.1:8080/api/v1"]);
    await expect.poll(() => page.locator("#connection-status").inputValue()).toBe("Connected");
    expect(await page.getByRole("button", { name: "Connect" }).isDisabled()).toBe(true);
  });

  it("connects to the port just left, after its save, and writes that address last", async () => {
    const { page } = await openSettings();
    await onHost(page, (host) => host.hold("save_config"));
    await page.locator("#server-port").fill("9000");
    // The click leaves the field: its save begins, and is held, before Connect is pressed.
    await page.getByRole("button", { name: "Connect" }).click();
    await expect.poll(() => savedUrls(page)).toEqual(["ws://127.0.0.1:9000/api/v1"]);
    await page.waitForTimeout(100);
    expect(await connectUrls(page)).toEqual([]);
    await onHost(page, (host) => host.take("save_config")!.reply(null));
    await expect.poll(() => connectUrls(page)).toEqual(["ws://127.0.0.1:9000/api/v1"]);
    await expect.poll(() => savedUrls(page)).toHaveLength(2);
    await onHost(page, (host) => host.take("save_config")!.reply(null));
    expect(await savedUrls(page)).toEqual(["ws://127.0.0.1:9000/api/v1", "ws://127.0.0.1:9000/api/v1"]);
    await expect.poll(() => page.locator("#connection-status").inputValue()).toBe("Connected");
    expect(await page.locator("#server-port").inputValue()).toBe("9000");
  });

  it("ignores the Enter that commits an input-method composition", async () => {
    const { page } = await openSettings();
    const input = page.locator("#server-address");
    await input.click();
    await input.press("End");
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Input.imeSetComposition", { text: "ｓ", selectionStart: 1, selectionEnd: 1 });
    await page.keyboard.press("Enter");
    await cdp.send("Input.insertText", { text: "" });
    await page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
    expect(await connectUrls(page)).toEqual([]);

    await input.press("Enter");
    await expect.poll(() => connectUrls(page)).toHaveLength(1);
  });

  it("shows the Webserver tab's messages", async () => {
    const { page } = await openSettings();
    await onHost(page, (host) =>
      host.on("connect", () => {
        throw "Connection: TCP connect failed: refused";
      }),
    );
    await page.locator("#server-port").fill("80");
    await page.locator("#server-address").fill("studio.");
    await page.locator("#server-address").blur();
    await page.getByRole("button", { name: "Connect" }).click();
    await expect.poll(() => page.getByText("Failed to connect").count()).toBe(1);
    expect(await page.getByText("Must be a valid IPv4, IPv6 address, or hostname.").count()).toBe(1);
    expect(await page.getByText("Privileged port — may require elevated permissions.").count()).toBe(1);
    // The port was left while the address was still valid: port 80 is saved as written.
    expect(await savedUrls(page)).toEqual(["ws://127.0.0.1:80/api/v1"]);
    await page.screenshot({ path: screenshotPath("settings-webserver-messages") });
  });

  it("shows the Feedback tab's messages, and its thanks after a send", async () => {
    const { page } = await openSettings();
    await page.getByRole("tab", { name: "Feedback" }).click();
    await page.locator("#feedback-email").fill("ana@studio");
    await page.locator("#feedback-email").press("Enter");
    await expect.poll(() => page.getByRole("alert").allTextContents()).toEqual([
      "Name is required.",
      "Must be a valid email address.",
      "Feedback is required.",
    ]);
    await page.screenshot({ path: screenshotPath("settings-feedback-messages") });

    await page.locator("#feedback-name").fill("Ana");
    await page.locator("#feedback-email").fill("ana@studio.example");
    await page.locator("#feedback-message").fill("Line one");
    await page.locator("#feedback-message").press("Enter");
    expect(await page.locator("#feedback-message").inputValue()).toBe("Line one\n");
    await page.getByText("Include logs", { exact: true }).click();
    await page.getByRole("button", { name: "Send" }).click();
    await expect.poll(() => page.getByText("Thank you for your feedback!").count()).toBe(1);
    expect(await onHost(page, (host) => host.invoked("send_feedback")[0]!.args)).toEqual({
      name: "Ana",
      email: "ana@studio.example",
      feedback: "Line one\n",
      includeLogs: true,
    });
    await page.screenshot({ path: screenshotPath("settings-feedback-sent") });
  });
});
