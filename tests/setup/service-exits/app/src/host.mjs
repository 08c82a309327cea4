// A broken release's service for the setup tests: it ends with exit code 3 at once, as a service does
// whose module is missing or whose migration throws.
process.exit(3);
