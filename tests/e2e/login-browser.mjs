// The BROWSER the application opens in the sign-in test: headless Chromium driven over its
// DevTools protocol opens what it is given (the application's one-time start address on its
// loopback listener, which sends it on to the service's login page), types a user name there and submits it; the browser then
// follows the redirect to the application's loopback callback.
//   node login-browser.mjs URL     (QV_E2E_USERNAME, QV_E2E_WS_DIR, QV_E2E_RESULT)
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(join(process.env.QV_E2E_WS_DIR, "noop.js"));
const WebSocket = require("ws");

const url = process.argv[2];
const username = process.env.QV_E2E_USERNAME ?? "e2e-user";
const resultPath = process.env.QV_E2E_RESULT;
const profile = mkdtempSync(join(tmpdir(), "qv-chromium-"));
const deadline = setTimeout(() => finish({ ok: false, error: "timed out" }), 90_000);

const chrome = spawn(
  "/usr/bin/chromium",
  [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run",
    `--user-data-dir=${profile}`, "--remote-debugging-port=0", "about:blank",
  ],
  // A process group of its own: /usr/bin/chromium is a wrapper that does not exec, so the
  // browser is ended through its group.
  { stdio: ["ignore", "ignore", "pipe"], detached: true },
);

let finished = false;
function finish(result) {
  if (finished) return;
  finished = true;
  clearTimeout(deadline);
  if (resultPath) writeFileSync(resultPath, JSON.stringify(result));
  try {
    process.kill(-chrome.pid, "SIGKILL");
  } catch {
    // Already gone.
  }
  // Give the group a moment to go before its profile folder is removed.
  setTimeout(() => {
    rmSync(profile, { recursive: true, force: true });
    process.exit(result.ok ? 0 : 1);
  }, 500);
}

let stderr = "";
chrome.stderr.on("data", (chunk) => {
  stderr += chunk;
  const match = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
  if (match && !drive.started) {
    drive.started = true;
    drive(match[1]).catch((e) => finish({ ok: false, error: String(e) }));
  }
});
chrome.on("exit", (code) => finish({ ok: false, error: `chromium exited ${code}` }));

async function drive(browserUrl) {
  const socket = new WebSocket(browserUrl);
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  let nextId = 1;
  const pending = new Map();
  socket.on("message", (data) => {
    const message = JSON.parse(data);
    if (message.id && pending.has(message.id)) {
      const { resolve, reject } = pending.get(message.id);
      pending.delete(message.id);
      message.error ? reject(new Error(message.error.message)) : resolve(message.result);
    }
  });
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, method, params, sessionId }));
    });

  const { targetId } = await send("Target.createTarget", { url });
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const evaluate = async (expression) =>
    (await send("Runtime.evaluate", { expression, returnByValue: true }, sessionId)).result.value;
  const waitUntil = async (expression) => {
    for (;;) {
      try {
        const value = await evaluate(expression);
        if (value) return value;
      } catch {
        // The page is between documents.
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  await waitUntil(`!!document.querySelector("input[name=username]")`);
  await evaluate(`(() => {
    const input = document.querySelector("input[name=username]");
    input.value = ${JSON.stringify(username)};
    input.form.submit();
  })()`);
  const title = await waitUntil(`document.title === "登录成功" && document.title`);
  const location = await evaluate("location.origin + location.pathname");
  const heading = await evaluate(`document.querySelector("h1")?.textContent ?? ""`);
  finish({ ok: true, given: url, title, location, heading });
}
