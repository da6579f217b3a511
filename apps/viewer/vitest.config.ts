import { defineConfig } from 'vitest/config';

// The engines are plain TypeScript: they run under Node without Angular.
export default defineConfig({
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
  },
});
