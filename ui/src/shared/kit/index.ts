// The interface kit: unstyled primitives styled once with the theme's tokens.
export { Badge, badgeVariants } from "./badge";
export { Button, buttonVariants } from "./button";
export { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "./card";
export { Checkbox } from "./checkbox";
export { cn } from "./cn";
export { Field, FieldContent, FieldDescription, FieldError, FieldGroup, FieldLabel, Label } from "./field";
export { Input, Textarea } from "./input";
export { Tabs, TabsContent, TabsList, TabsTrigger } from "./tabs";
export { Collapsible, CollapsibleContent, CollapsibleTrigger } from "./collapsible";
export { Command, CommandEmpty, CommandGroup, CommandInput, CommandItem, CommandList, InputGroup, InputGroupAddon } from "./command";
export {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "./dropdown-menu";
export { Frame, FramePanel, FramePanelHeader, FramePanelTitle, type FrameSpacing } from "./frame";
export { Item, ItemActions, ItemContent, ItemMedia, ItemTitle } from "./item";
export { ScrollArea, ScrollBar } from "./scroll-area";
