import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ClipThumb } from "./ClipThumb";

describe("clip thumbnails", () => {
  it.each([
    ["no thumbnail", 7, false, "k", null],
    ["clip id 0", 0, true, "k", null],
    ["no clip id", null, true, "k", null],
    ["a thumbnail", 7, true, "a b", "ovrel-thumb://localhost/clip/7/a%20b"],
    ["a thumbnail without a cache key", 7, true, null, "ovrel-thumb://localhost/clip/7"],
  ])("%s", (_case, clipId, hasThumbnail, cacheKey, src) => {
    const { container } = render(<ClipThumb clipId={clipId} hasThumbnail={hasThumbnail} cacheKey={cacheKey} />);
    const image = container.querySelector("img");
    expect(image?.getAttribute("src") ?? null).toBe(src);
    if (image) {
      expect(image.getAttribute("alt")).toBe("");
      expect(image.getAttribute("draggable")).toBe("false");
    } else {
      expect(container.firstElementChild!.getAttribute("aria-hidden")).toBe("true");
    }
  });
});
