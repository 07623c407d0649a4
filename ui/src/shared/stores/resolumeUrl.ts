// Resolume's WebSocket address split into what the settings page edits, and put back together.

export type ResolumeScheme = "ws" | "wss";

export interface ResolumeUrlParts {
  scheme: ResolumeScheme;
  address: string;
  port: string;
}

export const DEFAULT_RESOLUME_URL = "ws://127.0.0.1:8080/api/v1";
const DEFAULT_PARTS: ResolumeUrlParts = { scheme: "ws", address: "127.0.0.1", port: "8080" };

export function buildResolumeUrl(scheme: ResolumeScheme, address: string, port: string): string {
  const host = address.includes(":") ? `[${address}]` : address;
  return `${scheme}://${host}:${port}/api/v1`;
}

function authorityOf(url: string): string {
  const start = url.indexOf("://") + 3;
  let end = url.length;
  for (const stop of ["/", "?", "#", "\\"]) {
    const at = url.indexOf(stop, start);
    if (at !== -1 && at < end) end = at;
  }
  const authority = url.slice(start, end);
  return authority.slice(authority.lastIndexOf("@") + 1);
}

// The URL standard has no place for an IPv6 zone ("fe80::1%eth0"): it is taken out before parsing and
// put back on the address after.
function splitZone(url: string): { url: string; zone: string } {
  const authority = authorityOf(url);
  const percent = authority.startsWith("[") ? authority.indexOf("%") : -1;
  const close = authority.indexOf("]");
  if (percent === -1 || close < percent) return { url, zone: "" };
  const zoneText = authority.slice(percent, close);
  const zone = zoneText.startsWith("%25") && zoneText.length > 3 ? `%${zoneText.slice(3)}` : zoneText;
  return { url: url.replace(zoneText, ""), zone };
}

// The URL standard drops a port equal to the scheme's default; the one the user wrote is kept.
function writtenPort(url: string): string {
  const authority = authorityOf(url);
  const afterHost = authority.startsWith("[") ? authority.slice(authority.indexOf("]") + 1) : authority;
  const colon = afterHost.lastIndexOf(":");
  const digits = colon === -1 ? "" : afterHost.slice(colon + 1);
  return /^\d+$/.test(digits) ? String(Number(digits)) : "";
}

export function parseResolumeUrl(text: string): ResolumeUrlParts {
  const scheme: ResolumeScheme = text.startsWith("wss://") ? "wss" : "ws";
  const mapped = text.replace("ws://", "http://").replace("wss://", "https://");
  const { url: withoutZone, zone } = splitZone(mapped);
  let parsed: URL;
  try {
    parsed = new URL(withoutZone);
  } catch {
    return { ...DEFAULT_PARTS };
  }
  let address = parsed.hostname || "127.0.0.1";
  if (address.startsWith("[")) address = address.slice(1);
  if (address.endsWith("]")) address = address.slice(0, -1);
  if (zone && address.includes(":")) address += zone;
  const port = parsed.port || writtenPort(withoutZone) || "8080";
  return { scheme, address, port };
}
