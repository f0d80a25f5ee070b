// reference answers, line by line, what the standard library says about a corpus of cases,
// for the differential tests of the policy rules. Each input line is an operation and its
// hex-encoded arguments separated by tabs; each output line is the answer to one input line.
//
//	match <pattern> <name>  -> "true", "false" or "error: <text>"    (path/filepath.Match)
//	fold  <a> <b>           -> "true" or "false"                      (strings.EqualFold)
//	clean <path>            -> hex of the cleaned path                (path.Clean)
//	json  <text>            -> the decoded policy or "error: <text>"  (encoding/json)
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"os"
	"path"
	"path/filepath"
	"strings"
)

type ComponentType string
type RuleType string
type ConditionType string
type OperatorType string

type IntermediateComponent struct {
	Type ComponentType   `json:"type"`
	Args json.RawMessage `json:"args"`
}

type IntermediatePolicy struct {
	Components []*IntermediateComponent `json:"components"`
}

type RuleOperand struct {
	Rule      RuleType      `json:"rule"`
	Condition ConditionType `json:"condition"`
	Criteria  string        `json:"criteria"`
}

type RuleOperator struct {
	Operator OperatorType `json:"operator"`
}

func arg(s string) string {
	b, err := hex.DecodeString(s)
	if err != nil {
		panic(err)
	}
	return string(b)
}

func errText(err error) string {
	return "error: " + strings.ReplaceAll(err.Error(), "main.", "policyrules.")
}

// The decoded policy: each component as <type hex>/<args hex>, or "nil"; and for each
// component the decoding of its args as an operand and as an operator.
func decode(text string) string {
	var ip IntermediatePolicy
	if err := json.Unmarshal([]byte(text), &ip); err != nil {
		return errText(err)
	}
	parts := []string{"ok"}
	for _, c := range ip.Components {
		if c == nil {
			parts = append(parts, "nil")
			continue
		}
		var operand RuleOperand
		var operator RuleOperator
		oe, pe := "-", "-"
		if err := json.Unmarshal(c.Args, &operand); err != nil {
			oe = errText(err)
		}
		if err := json.Unmarshal(c.Args, &operator); err != nil {
			pe = errText(err)
		}
		parts = append(parts, fmt.Sprintf("%x/%x/%x/%x/%x/%x/%s/%s", c.Type, []byte(c.Args),
			operand.Rule, operand.Condition, operand.Criteria, operator.Operator, oe, pe))
	}
	return strings.Join(parts, " ")
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		f := strings.Split(in.Text(), "\t")
		switch f[0] {
		case "match":
			ok, err := filepath.Match(arg(f[1]), arg(f[2]))
			if err != nil {
				fmt.Fprintln(out, errText(err))
			} else {
				fmt.Fprintln(out, ok)
			}
		case "fold":
			fmt.Fprintln(out, strings.EqualFold(arg(f[1]), arg(f[2])))
		case "clean":
			fmt.Fprintf(out, "%x\n", path.Clean(arg(f[1])))
		case "base":
			fmt.Fprintf(out, "%x\n", path.Base(arg(f[1])))
		case "dir":
			fmt.Fprintf(out, "%x\n", path.Dir(arg(f[1])))
		case "json":
			fmt.Fprintln(out, decode(arg(f[1])))
		default:
			panic("unknown operation " + f[0])
		}
	}
}
