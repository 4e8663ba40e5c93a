import { describe, expect, test } from "vitest";
import { userName, userText, userWhere } from "./users";

describe("user ids as the page shows them", () => {
  const servers = [{ serverId: "01JFIXTURESERVERHOME000000", name: "Home server" }];
  test.each([
    ["ann@01JFIXTURESERVERHOME000000", "ann", "ann on Home server", "on Home server"],
    ["ann@01JOTHERSERVER00000000000", "ann", "ann@01JOTHERSERVER00000000000", "ann@01JOTHERSERVER00000000000"],
    ["a@b@01JFIXTURESERVERHOME000000", "a@b", "a@b on Home server", "on Home server"],
    ["plain", "plain", "plain", ""],
  ])("%s", (user, name, text, where) => {
    expect(userName(user)).toBe(name);
    expect(userText(user, servers)).toBe(text);
    expect(userWhere(user, servers)).toBe(where);
  });
});
