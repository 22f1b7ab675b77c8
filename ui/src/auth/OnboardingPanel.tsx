import useEmblaCarousel from 'embla-carousel-react';
import { ChevronLeft, ChevronRight, ShieldCheck } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { cn } from '../lib/cn';

export const WORDS = ['Production System', 'Infrastructure', 'Application', 'Business Context'];
export const WORD_FLIP_EVERY_MS = 2000;
export const WORD_FLIP_OUT_MS = 300;
export const TESTIMONIAL_EVERY_MS = 5000;

interface Testimonial {
  name: string;
  role: string;
  company: string;
  quote: string;
  logo?: string;
  photo?: string;
}

const TESTIMONIALS: Testimonial[] = [
  {
    name: 'Priya Natarajan',
    role: 'Staff SRE',
    company: 'Lumenpay',
    quote: 'It walks through our dashboards and logs the way our best on-call engineer would, only faster.',
  },
  {
    name: 'Tomás Ferreira',
    role: 'Head of Platform',
    company: 'Orbital Freight',
    quote: 'Our first look at an incident used to take twenty minutes of tab juggling. Now it is one question.',
  },
  {
    name: 'Hannah Kowalski',
    role: 'Engineering Manager',
    company: 'Brightwell Health',
    quote: 'The investigations read like a colleague’s notes: what was checked, what was found, and why.',
  },
];

/** The heading's last word, flipping to the next one every two seconds. */
function CyclingWord() {
  const [index, setIndex] = useState(0);
  const [flipping, setFlipping] = useState(false);

  useEffect(() => {
    let flipOut: ReturnType<typeof setTimeout> | undefined;
    const every = setInterval(() => {
      setFlipping(true);
      flipOut = setTimeout(() => {
        setIndex((i) => (i + 1) % WORDS.length);
        setFlipping(false);
      }, WORD_FLIP_OUT_MS);
    }, WORD_FLIP_EVERY_MS);
    return () => {
      clearInterval(every);
      if (flipOut) clearTimeout(flipOut);
    };
  }, []);

  return (
    <span className="relative inline-block [perspective:400px]" data-testid="cycling-word">
      <span key={index} className={cn('inline-block text-violet', flipping ? 'animate-flip-out' : 'animate-flip-in')}>
        {WORDS[index]}
      </span>
      {!flipping && <span key={`u${index}`} className="word-underline animate-underline" aria-hidden="true" />}
    </span>
  );
}

function HiddenOnError(props: { src: string; alt: string; className: string }) {
  const [failed, setFailed] = useState(false);
  if (failed) return null;
  return <img {...props} onError={() => setFailed(true)} />;
}

function TestimonialCarousel() {
  const [viewport, embla] = useEmblaCarousel({ loop: true });
  const [selected, setSelected] = useState(0);

  useEffect(() => {
    if (!embla) return;
    const onSelect = () => setSelected(embla.selectedScrollSnap());
    embla.on('select', onSelect);
    const advance = setInterval(() => embla.scrollNext(), TESTIMONIAL_EVERY_MS);
    return () => {
      clearInterval(advance);
      embla.off('select', onSelect);
    };
  }, [embla]);

  const prev = useCallback(() => embla?.scrollPrev(), [embla]);
  const next = useCallback(() => embla?.scrollNext(), [embla]);

  return (
    <div>
      <div className="overflow-hidden" ref={viewport}>
        <div className="flex">
          {TESTIMONIALS.map((t) => (
            <figure key={t.name} className="min-w-0 flex-[0_0_100%] rounded-lg bg-background/70 p-5 shadow-sm">
              {t.logo && <HiddenOnError src={t.logo} alt={t.company} className="mb-3 h-6" />}
              <blockquote className="text-sm leading-relaxed text-foreground">“{t.quote}”</blockquote>
              <figcaption className="mt-4 flex items-center gap-3">
                {t.photo ? (
                  <HiddenOnError src={t.photo} alt="" className="size-9 rounded-full object-cover" />
                ) : (
                  <span className="flex size-9 items-center justify-center rounded-full bg-violet-pale text-sm font-semibold text-violet-deep" aria-hidden="true">
                    {t.name.split(' ').map((part) => part[0]).join('')}
                  </span>
                )}
                <span className="text-sm">
                  <span className="font-semibold">{t.name}</span>
                  <span className="block text-muted-foreground">
                    {t.role} {'• '}
                    {t.company}
                  </span>
                </span>
              </figcaption>
            </figure>
          ))}
        </div>
      </div>
      <div className="mt-3 flex items-center justify-between">
        <button type="button" aria-label="Previous testimonial" onClick={prev} className="rounded-full p-1.5 hover:bg-background/70">
          <ChevronLeft className="size-4" />
        </button>
        <div className="flex gap-2">
          {TESTIMONIALS.map((t, i) => (
            <button
              key={t.name}
              type="button"
              aria-label={`Go to slide ${i + 1}`}
              onClick={() => embla?.scrollTo(i)}
              className={cn('size-2 rounded-full', i === selected ? 'bg-violet' : 'bg-violet/30')}
            />
          ))}
        </div>
        <button type="button" aria-label="Next testimonial" onClick={next} className="rounded-full p-1.5 hover:bg-background/70">
          <ChevronRight className="size-4" />
        </button>
      </div>
    </div>
  );
}

export function OnboardingPanel() {
  return (
    <div className="flex h-full flex-col justify-center gap-8 overflow-y-auto bg-gradient-to-br from-violet-pale to-background p-10">
      <h1 className="text-3xl leading-tight font-semibold">
        AI that understands your
        <br />
        <CyclingWord />
      </h1>
      <section>
        <h2 className="mb-3 text-base font-semibold">Why Engineers love Morvane</h2>
        <TestimonialCarousel />
      </section>
      <section className="flex gap-3 rounded-lg border bg-background/80 p-4">
        <ShieldCheck className="size-6 shrink-0 text-violet" aria-hidden="true" />
        <div>
          <h2 className="text-sm font-semibold">Your Data Stays Local</h2>
          <p className="mt-1 text-sm text-muted-foreground">
            Your credentials, chats, and data remain within your Mac App. They are not sent to Morvane servers if you
            use your own AI provider's API keys.
          </p>
        </div>
      </section>
    </div>
  );
}
