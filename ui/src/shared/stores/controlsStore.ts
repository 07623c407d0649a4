// The main page's copy of the Control list, with target drops shown before the host confirms them.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { invokeCommand, type Control, type ControlTarget, type ControlTargetKind } from "../bridge";
import { errorText } from "../text";
import { connectionStore } from "./connectionStore";
import { createEventRevisions, type CallMark } from "./eventRevisions";
import { sameControl } from "./sameControl";

export interface PendingTargetAdd {
  controlId: string;
  target: ControlTarget;
}

export interface OperationState {
  loading: boolean;
  error: string | null;
}

export interface ControlsData {
  controls: Control[];
  renderableControls: Control[];
  pendingTargetAdds: ReadonlyMap<string, PendingTargetAdd>;
  operationStates: Readonly<Record<string, OperationState>>;
  syncCount: number;
}

export interface ControlsActions {
  beginSync(): void;
  endSync(): void;
  // Changes as the host's events report them: each outranks the answers to calls already out.
  setControls(controls: Control[]): void;
  addControl(control: Control): void;
  removeControl(controlId: string): void;
  replaceControl(control: Control): void;
  // An answer is applied only where no event changed the list, or that Control, since its call's mark.
  markCall(): CallMark;
  applyControlsAnswer(controls: Control[], mark: CallMark): void;
  applyControlAnswer(control: Control, mark: CallMark): void;
  updateControl(controlId: string, changes: Partial<Control>): void;
  getRenderableControl(controlId: string): Control | undefined;
  hasPendingTargetAdd(key: string): boolean;
  stagePendingTargetAdd(key: string, controlId: string, target: ControlTarget): void;
  resolvePendingTargetAdd(key: string, control: Control, mark: CallMark): void;
  rejectPendingTargetAdd(key: string): void;
  setOperationLoading(controlId: string, loading: boolean): void;
  setOperationError(controlId: string, error: string): void;
  createControl(name: string, effectUri: string, insertIndex?: number): Promise<void>;
  renameControl(controlId: string, newName: string): Promise<void>;
  resetControl(controlId: string): Promise<void>;
  reorderControl(controlId: string, newIndex: number): Promise<void>;
  refreshControls(): Promise<void>;
}

export type ControlsState = ControlsData & ControlsActions;

export function pendingTargetAddKey(controlId: string, kind: ControlTargetKind, resolumeId: number): string {
  return `${controlId}:${kind}:${resolumeId}`;
}

export function sameTarget(a: Pick<ControlTarget, "kind" | "resolume_id">, b: Pick<ControlTarget, "kind" | "resolume_id">) {
  return a.kind === b.kind && a.resolume_id === b.resolume_id;
}

const hasTarget = (control: Control, target: ControlTarget) => control.targets.some((t) => sameTarget(t, target));

// Staged additions leave by themselves once their Control is gone or already carries the target.
export function deriveControls(
  controls: Control[],
  pending: ReadonlyMap<string, PendingTargetAdd>,
): Pick<ControlsData, "renderableControls" | "pendingTargetAdds"> {
  if (pending.size === 0) return { renderableControls: controls, pendingTargetAdds: pending };
  const byId = new Map<string, Control>();
  for (const control of controls) byId.set(control.id, control);

  let kept: Map<string, PendingTargetAdd> | null = null;
  const appended = new Map<string, ControlTarget[]>();
  for (const [key, entry] of pending) {
    const control = byId.get(entry.controlId);
    if (!control || hasTarget(control, entry.target)) {
      kept ??= new Map([...pending].slice(0, [...pending.keys()].indexOf(key)));
      continue;
    }
    kept?.set(key, entry);
    const extra = appended.get(entry.controlId) ?? [];
    if (!extra.some((t) => sameTarget(t, entry.target))) extra.push(entry.target);
    appended.set(entry.controlId, extra);
  }
  const pendingTargetAdds = kept ?? pending;
  if (pendingTargetAdds.size === 0) return { renderableControls: controls, pendingTargetAdds };
  const renderableControls = controls.map((control) => {
    const extra = appended.get(control.id);
    return extra ? { ...control, targets: [...control.targets, ...extra] } : control;
  });
  return { renderableControls, pendingTargetAdds };
}

// A Control whose content did not change stays the same object, and so does the list, so cards skip redraws.
function keepUnchanged(previous: Control[], next: Control[]): Control[] {
  const byId = new Map<string, Control>();
  for (const control of previous) byId.set(control.id, control);
  let changed = previous.length !== next.length;
  const merged = next.map((control, index) => {
    const earlier = byId.get(control.id);
    const kept = earlier && sameControl(earlier, control) ? earlier : control;
    if (kept !== previous[index]) changed = true;
    return kept;
  });
  return changed ? merged : previous;
}

// A list answered while events changed single Controls: each of those keeps the page's copy (or stays away,
// removed), and one an event brought that the answer lacks stays on, after the answer's.
function withEventsKept(shown: Control[], answer: Control[], unchanged: (controlId: string) => boolean): Control[] {
  const shownById = new Map<string, Control>();
  for (const control of shown) shownById.set(control.id, control);
  const answered = new Set<string>();
  const merged: Control[] = [];
  for (const control of answer) {
    answered.add(control.id);
    const kept = unchanged(control.id) ? control : shownById.get(control.id);
    if (kept) merged.push(kept);
  }
  for (const control of shown) if (!answered.has(control.id) && !unchanged(control.id)) merged.push(control);
  return merged;
}

function withOrderByPosition(controls: Control[]): Control[] {
  return controls.map((control, index) => (control.order === index ? control : { ...control, order: index }));
}

const revisions = createEventRevisions();

// The latest rename of each Control; a late failure of an older one must not undo a newer one.
const latestRename = new Map<string, number>();
let renameCounter = 0;

export const initialControlsData: ControlsData = {
  controls: [],
  renderableControls: [],
  pendingTargetAdds: new Map(),
  operationStates: {},
  syncCount: 0,
};

export const controlsStore = createStore<ControlsState>()((set, get) => {
  const setDerived = (controls: Control[], pending = get().pendingTargetAdds, extra: Partial<ControlsData> = {}) =>
    set({ controls, ...deriveControls(controls, pending), ...extra });
  const showList = (controls: Control[]) => setDerived(keepUnchanged(get().controls, controls));

  const replaceIn = (controls: Control[], control: Control, appendWhenMissing: boolean): Control[] => {
    const index = controls.findIndex((c) => c.id === control.id);
    if (index === -1) return appendWhenMissing ? [...controls, control] : controls;
    if (sameControl(controls[index]!, control)) return controls;
    const next = controls.slice();
    next[index] = control;
    return next;
  };

  const withoutOperationState = (controlId: string) => {
    const { [controlId]: _removed, ...rest } = get().operationStates;
    return rest;
  };

  return {
    ...initialControlsData,

    beginSync: () => set((state) => ({ syncCount: state.syncCount + 1 })),
    endSync: () => set((state) => ({ syncCount: Math.max(0, state.syncCount - 1) })),

    setControls(controls) {
      revisions.bump();
      showList(controls);
    },

    addControl(control) {
      revisions.bump(control.id);
      const { controls } = get();
      if (controls.some((c) => c.id === control.id)) return;
      setDerived([...controls, control]);
    },

    removeControl(controlId) {
      revisions.bump(controlId);
      const pending = new Map([...get().pendingTargetAdds].filter(([, entry]) => entry.controlId !== controlId));
      setDerived(
        get().controls.filter((c) => c.id !== controlId),
        pending,
        { operationStates: withoutOperationState(controlId) },
      );
    },

    replaceControl(control) {
      revisions.bump(control.id);
      setDerived(replaceIn(get().controls, control, true));
    },

    markCall: () => revisions.mark(),

    applyControlsAnswer(controls, mark) {
      // A whole list reported since is at least as new as this one.
      if (!mark.unchanged()) return;
      showList(withEventsKept(get().controls, controls, (controlId) => mark.unchanged(controlId)));
    },

    applyControlAnswer(control, mark) {
      if (mark.unchanged(control.id)) setDerived(replaceIn(get().controls, control, true));
    },

    updateControl(controlId, changes) {
      const { controls } = get();
      const index = controls.findIndex((c) => c.id === controlId);
      if (index === -1) return;
      const next = controls.slice();
      next[index] = { ...controls[index]!, ...changes };
      setDerived(next);
    },

    getRenderableControl: (controlId) => get().renderableControls.find((c) => c.id === controlId),
    hasPendingTargetAdd: (key) => get().pendingTargetAdds.has(key),

    stagePendingTargetAdd(key, controlId, target) {
      const pending = new Map(get().pendingTargetAdds);
      pending.set(key, { controlId, target });
      setDerived(get().controls, pending);
    },

    resolvePendingTargetAdd(key, control, mark) {
      const pending = new Map(get().pendingTargetAdds);
      pending.delete(key);
      const controls = mark.unchanged(control.id) ? replaceIn(get().controls, control, true) : get().controls;
      setDerived(controls, pending);
    },

    rejectPendingTargetAdd(key) {
      if (!get().pendingTargetAdds.has(key)) return;
      const pending = new Map(get().pendingTargetAdds);
      pending.delete(key);
      setDerived(get().controls, pending);
    },

    setOperationLoading(controlId, loading) {
      const current = get().operationStates[controlId];
      set({ operationStates: { ...get().operationStates, [controlId]: { loading, error: current?.error ?? null } } });
    },

    setOperationError(controlId, error) {
      const current = get().operationStates[controlId];
      set({ operationStates: { ...get().operationStates, [controlId]: { loading: current?.loading ?? false, error } } });
    },

    async createControl(name, effectUri, insertIndex) {
      const args = insertIndex === undefined ? { name, effectUri } : { name, effectUri, insertIndex };
      const { control } = await invokeCommand("create_control", args);
      const { controls } = get();
      // The creation event may have brought it first; its position stands.
      if (controls.some((c) => c.id === control.id)) return;
      const at = insertIndex === undefined ? controls.length : Math.min(Math.max(insertIndex, 0), controls.length);
      setDerived(withOrderByPosition([...controls.slice(0, at), control, ...controls.slice(at)]));
    },

    async renameControl(controlId, newName) {
      const name = newName.trim();
      if (!name) return;
      const oldName = get().controls.find((c) => c.id === controlId)?.name;
      if (oldName === undefined || oldName === name) return;
      const token = ++renameCounter;
      latestRename.set(controlId, token);
      get().updateControl(controlId, { name });
      try {
        await invokeCommand("rename_target", { controlId, newName: name });
      } catch (error) {
        const shown = get().controls.find((c) => c.id === controlId)?.name;
        if (latestRename.get(controlId) === token && shown === name) get().updateControl(controlId, { name: oldName });
        get().setOperationError(controlId, errorText(error));
      } finally {
        if (latestRename.get(controlId) === token) latestRename.delete(controlId);
      }
    },

    async resetControl(controlId) {
      try {
        const mark = revisions.mark();
        const control = await invokeCommand("reset_control", { controlId });
        const controls = mark.unchanged(controlId) ? replaceIn(get().controls, control, false) : get().controls;
        setDerived(controls, get().pendingTargetAdds, {
          operationStates: withoutOperationState(controlId),
        });
      } catch (error) {
        get().setOperationError(controlId, errorText(error));
      }
    },

    async reorderControl(controlId, newIndex) {
      const { controls } = get();
      const index = controls.findIndex((c) => c.id === controlId);
      if (index === -1 || index === newIndex) return;
      const next = controls.slice();
      const [moved] = next.splice(index, 1);
      next.splice(newIndex, 0, moved!);
      setDerived(next);
      try {
        await invokeCommand("reorder_control", { controlId, newIndex });
      } catch (error) {
        console.error("Failed to reorder control:", error);
        const mark = revisions.mark();
        const fresh = await invokeCommand("get_controls");
        get().applyControlsAnswer(fresh, mark);
      }
    },

    async refreshControls() {
      const epoch = connectionStore.getState().connectionEpoch;
      get().beginSync();
      try {
        const mark = revisions.mark();
        const controls = await invokeCommand("refresh_composition");
        if (epoch === connectionStore.getState().connectionEpoch) get().applyControlsAnswer(controls, mark);
      } finally {
        get().endSync();
      }
    },
  };
});

export function useControlsStore<T>(selector: (state: ControlsState) => T): T {
  return useStore(controlsStore, selector);
}
