// A value a drag finds while dnd-kit draws a move, and the one its subscribers were told of. They hear of a new
// value once that drawing is done, still within the pointer's event: a store that changes in the middle of a
// render makes React draw from a torn state.
export interface DragStore<T> {
  // The latest value found.
  found(): T;
  // The value the subscribers were last told of.
  shown(): T;
  // Sets the value; the subscribers hear of it in a microtask.
  set(next: T): void;
  // Sets the value and tells the subscribers at once.
  setNow(next: T): void;
  subscribe(listener: () => void): () => void;
}

export function createDragStore<T>(initial: T): DragStore<T> {
  let found = initial;
  let shown = initial;
  let telling = false;
  const listeners = new Set<() => void>();
  const tell = () => {
    telling = false;
    if (shown === found) return;
    shown = found;
    for (const listener of listeners) listener();
  };
  return {
    found: () => found,
    shown: () => shown,
    set(next) {
      found = next;
      if (telling || found === shown) return;
      telling = true;
      queueMicrotask(tell);
    },
    setNow(next) {
      found = next;
      tell();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}
