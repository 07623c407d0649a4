// Whether two copies of a Control say the same thing: the fields the page reads first, then any other key.
import type { Control, ControlTarget } from "../bridge";
import { jsonEqual } from "./jsonEqual";

const CONTROL_KEYS = new Set(["id", "name", "effect_uri", "targets", "order", "hidden_parameters"]);
const TARGET_KEYS = new Set(["kind", "resolume_id", "effect_instance_id", "name", "status"]);

function sameOtherKeys(a: Record<string, unknown>, b: Record<string, unknown>, known: Set<string>): boolean {
  let countA = 0;
  for (const key in a) {
    countA++;
    if (!known.has(key) && (!Object.hasOwn(b, key) || !jsonEqual(a[key], b[key]))) return false;
  }
  let countB = 0;
  for (const _key in b) countB++;
  return countA === countB;
}

function sameTarget(a: ControlTarget, b: ControlTarget): boolean {
  return (
    a.kind === b.kind &&
    a.resolume_id === b.resolume_id &&
    a.effect_instance_id === b.effect_instance_id &&
    a.name === b.name &&
    a.status === b.status &&
    sameOtherKeys(a, b, TARGET_KEYS)
  );
}

export function sameControl(a: Control, b: Control): boolean {
  if (a === b) return true;
  if (a.id !== b.id || a.name !== b.name || a.order !== b.order || a.effect_uri !== b.effect_uri) return false;
  if (a.targets.length !== b.targets.length) return false;
  for (let i = 0; i < a.targets.length; i++) if (!sameTarget(a.targets[i]!, b.targets[i]!)) return false;
  return jsonEqual(a.hidden_parameters, b.hidden_parameters) && sameOtherKeys(a, b, CONTROL_KEYS);
}
