import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import type { Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { POLICY, distDir, launchChromium, openPage, pagePolicy, scriptHash, startServer } from "./harness";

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

describe("the pages under the host's content security policy", () => {
  it("uses the policy text of the application context", () => {
    expect(POLICY).toHaveLength(233);
    expect(pagePolicy()).toMatch(/; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+$/);
  });

  it("has no inline script or style in either document, only module scripts of its own", () => {
    for (const page of ["index.html", "settings.html"]) {
      const html = readFileSync(join(distDir, page), "utf8");
      expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
      expect(html).not.toMatch(/<style|style=/);
      expect(html).toMatch(/<html lang="en" class="dark">/);
      for (const [, src] of html.matchAll(/<script type="module" crossorigin src="([^"]+)"/g)) {
        expect(scriptHash(src!)).toMatch(/^'sha256-[A-Za-z0-9+/]{43}='$/);
      }
    }
  });

  it.each([
    ["index.html", "Ovrel"],
    ["settings.html", "Settings"],
  ])("loads %s without a single violation, and refuses eval, inline script, fetch and foreign images", async (path, title) => {
    const { page, console, violations } = await openPage(browser, `${origin}/${path}`);
    await page.waitForFunction(() => document.getElementById("root")!.childElementCount > 0);
    expect(await page.title()).toBe(title);
    expect(await violations()).toEqual([]);

    const outcome = await page.evaluate(async () => {
      const w = window as unknown as { __hit?: number };
      // Tried from a task of the page's own, where the inspector's leave to evaluate no longer applies.
      const evalRefused = await new Promise<boolean>((done) =>
        setTimeout(() => {
          try {
            // eslint-disable-next-line no-eval -- the policy must refuse exactly this
            (0, eval)("window.__hit = 1");
            done(false);
          } catch {
            done(true);
          }
        }, 0),
      );
      const script = document.createElement("script");
      script.textContent = "window.__hit = 2";
      document.head.append(script);
      let fetchRefused = false;
      try {
        await fetch("http://127.0.0.1:9/api/v1/product");
      } catch {
        fetchRefused = true;
      }
      const load = (src: string) =>
        new Promise<string>((done) => {
          const image = new Image();
          image.onload = () => done("loaded");
          image.onerror = () => done("error");
          image.src = src;
          document.body.append(image);
        });
      await load("http://127.0.0.2:9/picture.png");
      await load("ovrel-thumb://localhost/clip/1");
      await new Promise((done) => setTimeout(done, 50));
      return { evalRefused, fetchRefused, hit: w.__hit ?? null };
    });
    expect(outcome).toEqual({ evalRefused: true, fetchRefused: true, hit: null });
    const seen = await violations();
    expect(seen.map((v) => v.split(" ")[0])).toEqual(["script-src", "script-src-elem", "connect-src", "img-src"]);
    expect(seen.some((v) => v.includes("ovrel-thumb"))).toBe(false);
    expect(console.filter((line) => line.startsWith("pageerror"))).toEqual([]);
  });
});
