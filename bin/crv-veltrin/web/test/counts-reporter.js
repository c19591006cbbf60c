// Closing counts in the form scripts/test reads from node's own test runner.
export default class CountsReporter {
  onTestRunEnd(testModules) {
    const counts = { passed: 0, failed: 0, skipped: 0 };
    for (const module of testModules) {
      for (const test of module.children.allTests()) {
        const state = test.result().state;
        counts[state in counts ? state : 'skipped'] += 1;
      }
    }
    const total = counts.passed + counts.failed + counts.skipped;
    console.log(`# tests ${total}\n# pass ${counts.passed}\n# fail ${counts.failed}\n# skipped ${counts.skipped}`);
  }
}
