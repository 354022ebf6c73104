// One line per event on standard output; launchd sends it to the gateway log that the
// application's watchdog scans, so the wording of failure lines matters.
export function log(tag, message) {
  process.stdout.write(`${new Date().toISOString()} [${tag}] ${message}\n`);
}
