// The page's writes of the saved Resolume address, one after another, so an older address never lands last.
import { invokeCommand } from "../bridge";

let tail: Promise<unknown> = Promise.resolve();

// `saved` runs in the queue once the write is done, so whoever waits for the queue finds its effect in place.
export function saveResolumeUrl(url: string, saved?: () => void): Promise<void> {
  const write = tail.then(async () => {
    const config = await invokeCommand("get_config");
    await invokeCommand("save_config", { config: { ...config, resolume_url: url } });
    saved?.();
  });
  tail = write.catch(() => {});
  return write;
}

// Settles when every write queued so far has ended, done or failed.
export function writesSettled(): Promise<void> {
  return tail.then(() => {});
}
