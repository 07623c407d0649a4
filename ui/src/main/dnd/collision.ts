// Which zone a drag is over: rows look for card bodies, cards for cards.
import { closestCenter, pointerWithin, rectIntersection, type CollisionDetection } from "@dnd-kit/core";

export const collisionByDraggedType: CollisionDetection = (args) => {
  const type = args.active.data.current?.type;
  if (type === "target") {
    const droppableContainers = args.droppableContainers.filter((zone) => zone.data.current?.type === "control-targets");
    const within = pointerWithin({ ...args, droppableContainers });
    return within.length > 0 ? within : rectIntersection({ ...args, droppableContainers });
  }
  if (type === "control") {
    const droppableContainers = args.droppableContainers.filter((zone) => zone.data.current?.type === "control");
    return closestCenter({ ...args, droppableContainers });
  }
  return closestCenter(args);
};
