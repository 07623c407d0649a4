// Keeps an Enter that commits an input-method composition from submitting the form.
import { useRef, type CompositionEvent, type KeyboardEvent } from "react";

// Chromium reports the committing Enter as composing; WebKit ends the composition first but keeps key code 229.
export function isCompositionEnter(event: KeyboardEvent): boolean {
  return event.key === "Enter" && (event.nativeEvent.isComposing || event.keyCode === 229);
}

export function useCompositionGuard() {
  const composing = useRef(false);
  return {
    isComposing: () => composing.current,
    inputProps: {
      onCompositionStart: (_event: CompositionEvent) => {
        composing.current = true;
      },
      onCompositionEnd: (_event: CompositionEvent) => {
        composing.current = false;
      },
      onKeyDown: (event: KeyboardEvent) => {
        if (!isCompositionEnter(event)) return;
        event.preventDefault();
        event.stopPropagation();
      },
    },
  };
}
