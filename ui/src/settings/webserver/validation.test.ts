import { describe, expect, it } from "vitest";
import { isHostname, validateAddress, validatePort } from "./validation";

const RANGE = "Port must be between 1 and 65535.";
const PRIVILEGED = "Privileged port — may require elevated permissions.";
const BAD_ADDRESS = "Must be a valid IPv4, IPv6 address, or hostname.";

describe("validatePort", () => {
  it.each<[string, string | null, string | null, string | null]>([
    ["", "Port is required.", null, null],
    ["abc", "Port must be a number.", null, null],
    ["80a", "Port must be a number.", null, null],
    ["8080.5", "Port must be an integer.", null, null],
    ["Infinity", "Port must be an integer.", null, null],
    ["0", RANGE, null, null],
    ["65536", RANGE, null, null],
    ["-1", RANGE, null, null],
    ["   ", RANGE, null, null],
    ["443", null, PRIVILEGED, "443"],
    ["1023", null, PRIVILEGED, "1023"],
    ["1", null, PRIVILEGED, "1"],
    ["1024", null, null, "1024"],
    ["65535", null, null, "65535"],
    [" 8080 ", null, null, "8080"],
    ["0x1F90", null, null, "8080"],
    ["8e3", null, null, "8000"],
  ])("%j gives error %j, warning %j, saved port %j", (text, error, warning, port) => {
    expect(validatePort(text)).toEqual({ error, warning, port });
  });
});

describe("validateAddress", () => {
  const label63 = "a".repeat(63);
  const name253 = [label63, label63, label63, "a".repeat(61)].join(".");

  it.each<[string, string, string | null]>([
    ["empty", "", "Address is required."],
    ["IPv4", "192.168.1.10", null],
    ["IPv6 loopback", "::1", null],
    ["IPv6 with a zone", "fe80::1%eth0", null],
    ["IPv6 with an embedded IPv4", "::ffff:192.168.1.1", null],
    ["IPv6 in capitals", "FE80::ABCD", null],
    ["a host name", "studio-pc", null],
    ["a dotted host name", "studio.local", null],
    ["numbers that are no IPv4", "1.2.3.999", null],
    ["253 characters", name253, null],
    ["a leading hyphen", "-studio", BAD_ADDRESS],
    ["a trailing hyphen", "studio-", BAD_ADDRESS],
    ["a trailing dot", "studio.", BAD_ADDRESS],
    ["a leading blank", " 127.0.0.1", BAD_ADDRESS],
    ["IPv6 in brackets", "[::1]", BAD_ADDRESS],
    ["an underscore", "studio_pc", BAD_ADDRESS],
    ["a label of 64", "a".repeat(64), BAD_ADDRESS],
    ["254 characters", `${name253}a`, BAD_ADDRESS],
  ])("%s", (_case, text, message) => {
    expect(validateAddress(text)).toBe(message);
  });

  it("counts a host name's length over all its labels", () => {
    expect(isHostname("a.".repeat(126) + "a")).toBe(true);
    expect(isHostname("a.".repeat(127) + "a")).toBe(false);
  });
});
