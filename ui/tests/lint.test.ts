// @vitest-environment node
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const eslint = new ESLint({ cwd: new URL("..", import.meta.url).pathname });

async function messagesFor(code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: "src/probe.tsx" });
  return result!.messages.map((m) => `${m.ruleId}: ${m.message}`);
}

describe("the lint rules", () => {
  it.each([
    ["dangerouslySetInnerHTML in JSX", "export const A = (p: { t: string }) => <div dangerouslySetInnerHTML={{ __html: p.t }} />;"],
    ["dangerouslySetInnerHTML in props", "export const props = { dangerouslySetInnerHTML: { __html: '' } };"],
    ["assigning innerHTML", "export function f(e: HTMLElement, t: string) { e.innerHTML = t; }"],
    ["assigning outerHTML", "export function f(e: HTMLElement, t: string) { e.outerHTML = t; }"],
    ["insertAdjacentHTML", "export function f(e: HTMLElement, t: string) { e.insertAdjacentHTML('beforeend', t); }"],
    ["eval", "export function f(t: string) { return eval(t); }"],
  ])("refuse %s", async (_case, code) => {
    const messages = await messagesFor(code);
    expect(messages.some((m) => m.startsWith("no-restricted-syntax") || m.startsWith("no-eval"))).toBe(true);
  });

  it("accept text rendered as text", async () => {
    expect(await messagesFor("export const A = (p: { t: string }) => <div>{p.t}</div>;")).toEqual([]);
  });
});
