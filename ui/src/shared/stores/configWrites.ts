// The page's writes of the saved Resolume address, one after another, so an older address never lands last.
import { invokeCommand } from "../bridge";

let tail: Promise<unknown> = Promise.resolve();

export function saveResolumeUrl(url: string): Promise<void> {
  const write = tail.then(async () => {
    const config = await invokeCommand("get_config");
    await invokeCommand("save_config", { config: { ...config, resolume_url: url } });
  });
  tail = write.catch(() => {});
  return write;
}
