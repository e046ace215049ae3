import type { FullResult, Reporter, TestCase, TestResult } from '@playwright/test/reporter';

/**
 * Under CI (CI set) a skipped browser test fails the run: every fake and endpoint the tests need
 * is part of this repository, so a skip there only hides a test that did not run.
 */
export default class NoSkips implements Reporter {
  private readonly skipped: string[] = [];

  onTestEnd(test: TestCase, result: TestResult): void {
    if (result.status === 'skipped') this.skipped.push(test.titlePath().filter(Boolean).join(' › '));
  }

  async onEnd(_result: FullResult): Promise<{ status: FullResult['status'] } | undefined> {
    if (!process.env.CI || this.skipped.length === 0) return undefined;
    console.log(`\n${this.skipped.length} browser test(s) skipped, which CI does not allow:`);
    for (const t of this.skipped) console.log(`  ${t}`);
    return { status: 'failed' };
  }
}
