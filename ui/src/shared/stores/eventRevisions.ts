// Whether a command's answer may still be applied. A command's own events reach the page before its answer,
// and other events may come between a call and its answer, so an event applied after the call went out is
// at least as new as the answer: the answer must not undo it. Every event that changes a store's state moves
// a revision, of the whole state or of one part of it (a key); a call notes the revisions as it goes out.

export interface CallMark {
  // No event changed the whole state since the call went out, nor, given a key, that part of it.
  unchanged(key?: string): boolean;
}

export interface EventRevisions {
  // An event changed the whole state, or only the part named by `key`.
  bump(key?: string): void;
  // Taken just before the call goes out.
  mark(): CallMark;
}

export function createEventRevisions(): EventRevisions {
  let clock = 0;
  let wholeAt = 0;
  // Parts changed since the whole state last was: a mark older than the whole change is stale anyway.
  const partAt = new Map<string, number>();
  return {
    bump(key) {
      clock += 1;
      if (key === undefined) {
        wholeAt = clock;
        partAt.clear();
      } else {
        partAt.set(key, clock);
      }
    },
    mark() {
      const at = clock;
      return { unchanged: (key) => wholeAt <= at && (key === undefined || (partAt.get(key) ?? 0) <= at) };
    },
  };
}
