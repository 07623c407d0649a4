// Every unit test starts outside the host, with no window or notice left over from the one before.
import { cleanup, configure } from "@testing-library/react";
import { toast } from "sonner";
import { afterAll, afterEach } from "vitest";

// Waits are polls on conditions; give them room on a busy machine.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  if (typeof window === "undefined") return;
  cleanup();
  toast.dismiss();
  delete window.webkit;
});

// A dismissed notice is taken off 200 ms later by a timer; it must fire while the test's window still exists.
afterAll(() => new Promise<void>((done) => setTimeout(done, 300)));
