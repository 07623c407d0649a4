// The product's identity as the pages show it.

export const appName = "Ovrel";

// Stamped by the build from OVREL_VERSION, the same constant the host is built with.
export const appVersion: string = __OVREL_VERSION__;
