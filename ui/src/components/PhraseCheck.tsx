// The 24 words shown once, then three of them typed back from paper.

import { useMemo, useState } from "react";
import { answersMatch, checkPositions } from "../lib/phrase";
import { Field } from "./Field";
import "./phrase.css";

export function PhraseWords({ words }: { words: readonly string[] }) {
  return (
    <ol className="phrase" aria-label="Recovery phrase">
      {words.map((w, i) => (
        <li key={i}>{w}</li>
      ))}
    </ol>
  );
}

// Calls `onMatch` once the three typed words match; the caller stores it.
export function PhraseCheck({ words, onMatch, onBack, busy }: { words: readonly string[]; onMatch(): void; onBack(): void; busy?: boolean }) {
  const positions = useMemo(() => checkPositions(words.length), [words]);
  const [answers, setAnswers] = useState(["", "", ""]);
  const [wrong, setWrong] = useState(false);
  const filled = answers.every((a) => a.trim() !== "");
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        if (!filled) return;
        if (answersMatch(words, positions, answers)) {
          setWrong(false);
          onMatch();
        } else setWrong(true);
      }}
    >
      <p>To be sure the words are written down, type these three from your paper.</p>
      {positions.map((n, i) => (
        <Field
          key={n}
          label={`Word ${n}`}
          value={answers[i]!}
          // The check starts where the words were: the first field has the keys.
          autoFocus={i === 0}
          autoComplete="off"
          spellCheck={false}
          onValue={(v) => setAnswers((a) => a.map((x, j) => (j === i ? v : x)))}
        />
      ))}
      {wrong ? (
        <p className="error" role="alert">
          That does not match. Check the numbers on your paper, or go back to the words.
        </p>
      ) : null}
      <div className="row">
        <button type="submit" className="primary" disabled={!filled || busy}>
          Confirm
        </button>
        <button type="button" onClick={onBack}>
          Back to the words
        </button>
      </div>
    </form>
  );
}
