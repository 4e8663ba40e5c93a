import { chromium } from "playwright-core";
import { serve } from "/work/wt-i27/ui/tests/serve.mjs";
const server = await serve("/tmp/i27-dist", "/work/wt-i27/ui/csp.txt");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless","--no-sandbox","--disable-gpu","--disable-background-networking","--disable-component-update","--disable-sync","--no-first-run"] });
const route = process.argv[2] ?? "/notes";
for (const w of [390, 900, 1280]) {
  const ctx = await browser.newContext({ viewport: { width: w, height: 800 } });
  const page = await ctx.newPage();
  page.on("console", (m) => console.log(w, m.type(), m.text()));
  page.on("pageerror", (e) => console.log(w, "pageerror", e.message));
  await page.goto(`${server.origin}/index.html?fixture=1#${route}`);
  await page.waitForTimeout(800);
  if (process.argv[3]) await page.click(process.argv[3]).catch(e=>console.log(e.message));
  await page.waitForTimeout(300);
  await page.screenshot({ path: `/tmp/i27-${w}.png` });
  await ctx.close();
}
console.log(server.reports);
await browser.close(); await server.close();
