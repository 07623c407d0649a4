// Address of a clip's thumbnail under the host's thumbnail scheme.
const SCHEME = "ovrel-thumb";

// The main window serves custom schemes on Windows as plain-HTTP loopback names.
export function thumbnailBase(userAgent: string = navigator.userAgent): string {
  return userAgent.includes("Windows") ? `http://${SCHEME}.localhost` : `${SCHEME}://localhost`;
}

export function thumbnailUrl(clipId: number, cacheKey?: string | null, userAgent?: string): string {
  const url = `${thumbnailBase(userAgent)}/clip/${clipId}`;
  return cacheKey ? `${url}/${encodeURIComponent(cacheKey)}` : url;
}
