import { describe, expect, it } from "vitest";
import { buildResolumeUrl, parseResolumeUrl } from "./resolumeUrl";

describe("parseResolumeUrl", () => {
  it.each([
    ["the default address", "ws://127.0.0.1:8080/api/v1", "ws", "127.0.0.1", "8080"],
    ["IPv6 in brackets on a secure port", "wss://[::1]:9000/api/v1", "wss", "::1", "9000"],
    ["port 80 written with ws", "ws://h:80/api/v1", "ws", "h", "80"],
    ["port 443 written with wss", "wss://h:443/api/v1", "wss", "h", "443"],
    ["a written port with leading zeros", "ws://h:0080/api/v1", "ws", "h", "80"],
    ["no port", "ws://h/api/v1", "ws", "h", "8080"],
    ["an empty port", "ws://h:/api/v1", "ws", "h", "8080"],
    ["a host name in capitals", "ws://Studio-PC:8080/api/v1", "ws", "studio-pc", "8080"],
    ["an IPv6 zone", "ws://[fe80::1%eth0]:8080/api/v1", "ws", "fe80::1%eth0", "8080"],
    ["an encoded IPv6 zone", "ws://[fe80::1%25eth0]:7000/api/v1", "ws", "fe80::1%eth0", "7000"],
    ["garbage", "garbage", "ws", "127.0.0.1", "8080"],
    ["a secure scheme with nothing after it", "wss://", "ws", "127.0.0.1", "8080"],
    ["an empty text", "", "ws", "127.0.0.1", "8080"],
  ])("reads %s", (_case, text, scheme, address, port) => {
    expect(parseResolumeUrl(text)).toEqual({ scheme, address, port });
  });

  it.each([
    "ws://127.0.0.1:8080/api/v1",
    "wss://[::1]:9000/api/v1",
    "ws://h:80/api/v1",
    "wss://studio-pc:443/api/v1",
    "ws://[fe80::1%eth0]:8080/api/v1",
  ])("builds %s back from its parts", (url) => {
    const { scheme, address, port } = parseResolumeUrl(url);
    expect(buildResolumeUrl(scheme, address, port)).toBe(url);
  });
});
