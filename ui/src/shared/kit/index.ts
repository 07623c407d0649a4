// The interface kit: unstyled primitives styled once with the theme's tokens.
export { Badge, badgeVariants } from "./badge";
export { Button, buttonVariants } from "./button";
export { Card, CardContent, CardDescription, CardFooter, CardHeader, CardTitle } from "./card";
export { Checkbox } from "./checkbox";
export { cn } from "./cn";
export { Field, FieldContent, FieldDescription, FieldError, FieldGroup, FieldLabel, Label } from "./field";
export { Input, Textarea } from "./input";
export { Tabs, TabsContent, TabsList, TabsTrigger } from "./tabs";
