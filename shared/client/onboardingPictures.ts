// The onboarding pictures are drawn as SVG in static/onboarding and turned into the 1080 × 1920 PNGs the
// introduction shows, by Debian's rsvg-convert, whenever the interface is built or served for development.
import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import type { Plugin } from 'vite';

const WIDTH = 1080;
const HEIGHT = 1920;

function render(sourceDir: string, name: string): Buffer {
  try {
    return execFileSync(
      'rsvg-convert',
      ['--width', String(WIDTH), '--height', String(HEIGHT), '--format', 'png', join(sourceDir, `${name}.svg`)],
      { maxBuffer: 64 * 1024 * 1024 },
    );
  } catch (error) {
    throw new Error(`cannot draw onboarding/${name}.png (rsvg-convert comes with Debian's librsvg2-bin): ${String(error)}`);
  }
}

function pictureNames(sourceDir: string): string[] {
  return readdirSync(sourceDir)
    .filter((file) => file.endsWith('.svg'))
    .map((file) => basename(file, '.svg'));
}

/** Emits "/onboarding/NAME.png" for every NAME.svg of `sourceDir`. */
export function onboardingPictures(sourceDir: string): Plugin {
  return {
    name: 'onboarding-pictures',
    generateBundle() {
      for (const name of pictureNames(sourceDir)) {
        this.emitFile({ type: 'asset', fileName: `onboarding/${name}.png`, source: render(sourceDir, name) });
      }
    },
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const match = /^\/onboarding\/([\w-]+)\.png$/.exec(request.url ?? '');
        const name = match?.[1];
        if (!name || !pictureNames(sourceDir).includes(name)) return next();
        response.setHeader('Content-Type', 'image/png');
        response.end(render(sourceDir, name));
      });
    },
  };
}
