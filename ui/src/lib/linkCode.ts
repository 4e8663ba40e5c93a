// The code a device link is checked by: 16 hexadecimal digits that the new
// device shows and the user types on the device that approves, so what is
// approved is what the user read off the new device's screen.

// In groups of four, as the new device shows it.
export function linkCodeGroups(code: string): string {
  return code.replace(/(.{4})(?=.)/g, "$1 ");
}

// The code as typed: spaces and dashes between the groups and the case do not
// count; anything but 16 hexadecimal digits is no code yet.
export function typedLinkCode(text: string): string | undefined {
  const code = text.replace(/[\s-]+/g, "").toLowerCase();
  return /^[0-9a-f]{16}$/.test(code) ? code : undefined;
}
