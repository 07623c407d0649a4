// The rules for the Resolume port and address the user types.
import * as v from "valibot";

export interface PortCheck {
  error: string | null;
  warning: string | null;
  // The port's decimal number as text, what the saved URL holds.
  port: string | null;
}

const portSchema = v.pipe(
  v.string(),
  v.nonEmpty("Port is required."),
  v.check((text) => !Number.isNaN(Number(text)), "Port must be a number."),
  v.check((text) => Number.isInteger(Number(text)), "Port must be an integer."),
  v.check((text) => Number(text) >= 1 && Number(text) <= 65535, "Port must be between 1 and 65535."),
);

export function validatePort(text: string): PortCheck {
  const result = v.safeParse(portSchema, text, { abortPipeEarly: true });
  if (!result.success) return { error: result.issues[0].message, warning: null, port: null };
  const port = Number(text);
  return {
    error: null,
    warning: port <= 1023 ? "Privileged port — may require elevated permissions." : null,
    port: String(port),
  };
}

const ipv4 = v.pipe(v.string(), v.ipv4());
const ipv6 = v.pipe(v.string(), v.ipv6());
const MAX_HOSTNAME_LENGTH = 253;
const LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;

export function isHostname(text: string): boolean {
  if (text.length === 0 || text.length > MAX_HOSTNAME_LENGTH) return false;
  return text.split(".").every((label) => LABEL.test(label));
}

const addressSchema = v.pipe(
  v.string(),
  v.nonEmpty("Address is required."),
  v.check(
    (text) => v.is(ipv4, text) || v.is(ipv6, text) || isHostname(text),
    "Must be a valid IPv4, IPv6 address, or hostname.",
  ),
);

export function validateAddress(text: string): string | null {
  const result = v.safeParse(addressSchema, text, { abortPipeEarly: true });
  return result.success ? null : result.issues[0].message;
}
