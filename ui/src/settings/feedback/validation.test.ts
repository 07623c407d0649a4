import { describe, expect, it } from "vitest";
import { validateFeedback } from "./validation";

const valid = { name: "Ana", email: "ana@studio.example", feedback: "Works." };
const BAD_EMAIL = "Must be a valid email address.";

describe("validateFeedback", () => {
  it("names every empty field at once", () => {
    expect(validateFeedback({ name: "", email: "", feedback: "" })).toEqual({
      name: "Name is required.",
      email: "Email is required.",
      feedback: "Feedback is required.",
    });
  });

  it.each<[string, Partial<typeof valid>, Record<string, string>]>([
    ["a name of 256", { name: "n".repeat(256) }, {}],
    ["an e-mail of 256", { email: `${"a".repeat(237)}@studio.example.org` }, {}],
    ["a name of 257", { name: "n".repeat(257) }, { name: "Name must be 256 characters or less." }],
    ["a message of 4000", { feedback: "f".repeat(4000) }, {}],
    ["a message of 4001", { feedback: "f".repeat(4001) }, { feedback: "Feedback must be 4000 characters or less." }],
    ["blanks as a name", { name: "   " }, {}],
    ["an e-mail with tags and hyphens", { email: "first.last+tag@studio-pc.example.org" }, {}],
    ["no dot after the at sign", { email: "ana@studio" }, { email: BAD_EMAIL }],
    ["a quoted local part", { email: '"ana"@studio.example' }, { email: BAD_EMAIL }],
    ["an IP domain", { email: "ana@127.0.0.1" }, { email: BAD_EMAIL }],
    ["a bracketed IP domain", { email: "ana@[127.0.0.1]" }, { email: BAD_EMAIL }],
    ["a non-ASCII letter", { email: "josé@studio.example" }, { email: BAD_EMAIL }],
    ["two dots in a row", { email: "ana..b@studio.example" }, { email: BAD_EMAIL }],
    ["257 characters", { email: `${"a".repeat(238)}@studio.example.org` }, { email: "Email must be 256 characters or less." }],
  ])("%s", (_case, change, errors) => {
    expect(validateFeedback({ ...valid, ...change })).toEqual(errors);
  });

  it("checks the e-mail's form before its length", () => {
    expect(validateFeedback({ ...valid, email: "x".repeat(300) })).toEqual({ email: BAD_EMAIL });
  });
});
