// The interface kit: unstyled primitives styled once with the theme's tokens. The heavier families (checkbox,
// tabs, collapsible, command list, dropdown menu, scroll area) are imported from their own modules, so a page
// loads their libraries only with the parts that use them.
export { Badge, badgeVariants } from "./badge";
export { Button, buttonVariants } from "./button";
export { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "./card";
export { cn } from "./cn";
export { Field, FieldContent, FieldDescription, FieldError, FieldGroup, FieldLabel, Label } from "./field";
export { Input, Textarea } from "./input";
export { Frame, FramePanel, FramePanelHeader, FramePanelTitle, type FrameSpacing } from "./frame";
export { Item, ItemActions, ItemContent, ItemMedia, ItemTitle } from "./item";
