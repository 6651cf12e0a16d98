import { useId } from 'react';
import { waveformHeights } from './media';

export interface WaveformProps {
  bars?: number;
  animated?: boolean;
  seed?: number;
  height?: number;
  barWidth?: number;
}

const GAP = 1;

export function Waveform({ bars = 24, animated = false, seed = 7, height = 24, barWidth = 2 }: WaveformProps) {
  const gradient = `qel-wave-${useId().replace(/:/g, '')}`;
  const heights = waveformHeights(bars, seed, 4, height - 2);
  const width = bars * barWidth + (bars - 1) * GAP;
  return (
    <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden data-testid="waveform">
      <defs>
        <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
          <stop offset="0%" stopColor="#7c3aed" />
          <stop offset="100%" stopColor="#6366f1" />
        </linearGradient>
      </defs>
      {heights.map((h, i) => (
        <rect key={i} x={i * (barWidth + GAP)} y={(height - h) / 2} width={barWidth} height={h} rx={barWidth / 2} fill={`url(#${gradient})`}>
          {animated ? <animate attributeName="height" values={`4;${h};4`} dur="0.9s" begin={`${(i * 0.05).toFixed(2)}s`} repeatCount="indefinite" /> : null}
        </rect>
      ))}
    </svg>
  );
}
