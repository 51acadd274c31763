import type { ApprovalDetailComputer } from "../types";
import { Visible } from "../visibleText";
import { endsWithNewline, LABEL_BOX, overlayShapes, placeLabel, strokeWidth, type Shape, type Size } from "./overlay";

const COLOUR = "#ff2d55";
const MARKER_ID = "computer-preview-arrowhead";

function ShapeView({ shape, image, stroke }: { shape: Shape; image: Size; stroke: number }) {
  switch (shape.kind) {
    case "target": {
      const box = placeLabel(shape, image);
      return (
        <g>
          <circle cx={shape.x} cy={shape.y} r={18} fill="none" stroke={COLOUR} strokeWidth={stroke} />
          <line
            x1={shape.x - 28}
            y1={shape.y}
            x2={shape.x + 28}
            y2={shape.y}
            stroke={COLOUR}
            strokeWidth={stroke / 2}
          />
          <line
            x1={shape.x}
            y1={shape.y - 28}
            x2={shape.x}
            y2={shape.y + 28}
            stroke={COLOUR}
            strokeWidth={stroke / 2}
          />
          <rect
            x={box.x}
            y={box.y}
            width={LABEL_BOX.width}
            height={LABEL_BOX.height}
            rx={4}
            fill="black"
            fillOpacity={0.7}
          />
          <text x={box.x + 6} y={box.y + 16} fill="white" fontSize={14} fontFamily="monospace">
            {shape.label}
          </text>
        </g>
      );
    }
    case "arrow":
      return (
        <line
          x1={shape.x1}
          y1={shape.y1}
          x2={shape.x2}
          y2={shape.y2}
          stroke={COLOUR}
          strokeWidth={stroke}
          markerEnd={`url(#${MARKER_ID})`}
        />
      );
    case "scroll":
      return (
        <g>
          <circle cx={shape.x} cy={shape.y} r={10} fill={COLOUR} opacity={0.8} />
          {[1, 2, 3].map((n) => (
            <line
              key={n}
              x1={shape.x}
              y1={shape.y}
              x2={shape.x + n * shape.dx}
              y2={shape.y + n * shape.dy}
              stroke={COLOUR}
              strokeWidth={stroke}
              opacity={[0.75, 0.5, 0.25][n - 1]}
              markerEnd={n === 3 ? `url(#${MARKER_ID})` : undefined}
            />
          ))}
          <text x={shape.x + 14} y={shape.y - 14} fill={COLOUR} fontSize={16} fontFamily="monospace">
            ×{shape.amount}
          </text>
        </g>
      );
  }
}

export function ComputerPreview({ detail }: { detail: ApprovalDetailComputer }) {
  const image = detail.image;
  const size = image ? { width: image.width, height: image.height } : null;
  const shapes = size ? overlayShapes(detail.action, detail.params, detail.points, size) : [];
  const stroke = size ? strokeWidth(size.width) : 2;
  const pointsLine = detail.points
    .map((p) => `screenshot (${p.x}, ${p.y}) = physical (${p.phys_x}, ${p.phys_y})`)
    .join(" → ");
  const typed = detail.text !== null && detail.action === "type" ? detail.text : null;
  return (
    <div className="computer-preview">
      {image && size ? (
        <div className="screenshot">
          <img src={`data:${image.mime};base64,${image.data_b64}`} alt="Latest screenshot" />
          <svg viewBox={`0 0 ${size.width} ${size.height}`} preserveAspectRatio="none" aria-hidden="true">
            <defs>
              <marker id={MARKER_ID} markerWidth={8} markerHeight={8} refX={6} refY={4} orient="auto">
                <path d="M0,0 L8,4 L0,8 Z" fill={COLOUR} />
              </marker>
            </defs>
            {shapes.map((shape, i) => (
              <ShapeView key={i} shape={shape} image={size} stroke={stroke} />
            ))}
          </svg>
        </div>
      ) : (
        <p className="muted">No screenshot yet.</p>
      )}
      {(detail.points.length > 0 || detail.monitor) && (
        <p className="muted points">
          {detail.points.length > 0 ? `${pointsLine}${detail.monitor ? ` · ${detail.monitor}` : ""}` : detail.monitor}
        </p>
      )}
      {typed !== null && (
        <div className="type-box">
          type: «
          <code>
            <Visible text={typed.replace(/\r?\n$/, "")} />
          </code>
          »{endsWithNewline(typed) && <span className="chip warn">⏎ presses Enter</span>}
        </div>
      )}
      {detail.keys.length > 0 && (
        <div className="keys">
          {detail.keys.map((key, i) => (
            <kbd key={i}>{key}</kbd>
          ))}
        </div>
      )}
      {detail.notes.length > 0 && (
        <ul className="muted notes">
          {detail.notes.map((note, i) => (
            <li key={i}>{note}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
