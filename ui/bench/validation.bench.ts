// Validation of a field that holds 100,000 characters: no rule may take long on long text.
import { bench, describe } from "vitest";
import { validateFeedback } from "@/settings/feedback/validation";
import { validateAddress, validatePort } from "@/settings/webserver/validation";
import { parseResolumeUrl } from "@/shared/stores/resolumeUrl";

const LONG = 100_000;
const texts = {
  letters: "a".repeat(LONG),
  dotted: "a.".repeat(LONG / 2),
  hexColons: "f:".repeat(LONG / 2),
  fe80Zone: `fe80::${":".repeat(LONG - 10)}%`,
  digits: "1".repeat(LONG),
  emailNoAt: "a.".repeat(LONG / 2),
  emailDomain: `a@${"a.".repeat(LONG / 2 - 1)}!`,
  emailDashes: `a@${"a-".repeat(LONG / 2 - 1)}`,
};

describe("100,000 characters", () => {
  for (const [name, text] of Object.entries(texts)) {
    bench(`address: ${name}`, () => {
      validateAddress(text);
    });
  }
  bench("port: digits", () => {
    validatePort(texts.digits);
  });
  for (const name of ["emailNoAt", "emailDomain", "emailDashes"] as const) {
    bench(`feedback form, e-mail ${name}`, () => {
      validateFeedback({ name: texts.letters, email: texts[name], feedback: texts.letters });
    });
  }
  bench("parseResolumeUrl", () => {
    parseResolumeUrl(`ws://[${texts.hexColons}%${texts.letters}]:8080/api/v1`);
  });
});
